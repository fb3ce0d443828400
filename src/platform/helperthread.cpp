#include "platform/helperthread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <exception>
#include <thread>

namespace kivo {

void RunOnHelperThread(const std::function<void()> &work)
{
    std::atomic<bool> done{false};
    std::exception_ptr error;
    QCoreApplication *app = QCoreApplication::instance();
    // Only the application's thread has events the work may wait for, and only there
    // does the wake-up below arrive; any other caller simply joins.
    const bool serveEvents = app && QThread::currentThread() == app->thread();
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        if (serveEvents)
            QMetaObject::invokeMethod(app, [] {}, Qt::QueuedConnection); // wakes the loop below
    });
    // Not a nested QEventLoop: after the application was told to quit, exec() would return
    // at once while the worker may still wait for the application thread; processEvents
    // keeps serving it.
    while (serveEvents && !done.load())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    worker.join();
    if (error)
        std::rethrow_exception(error);
}

} // namespace kivo
