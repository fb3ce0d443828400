/*
 * Moves blocking work off the UI thread and lets that work call back into it, passing exceptions
 * on to the waiting caller.
 */
#include "widgets/backgroundcall.h"

#include "platform/helperthread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <exception>

namespace kivo {

void RunKeepingWindowsAlive(const std::function<void()> &work)
{
    RunOnHelperThread(work);
}

void RunOnUiThread(const std::function<void()> &fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    // A blocking queued call to one's own thread would deadlock, hence the direct call.
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    // An exception must not escape into the event loop, so it is carried over and thrown again in
    // the calling thread.
    std::exception_ptr error;
    QMetaObject::invokeMethod(app, [&] {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    }, Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
}

} // namespace kivo
