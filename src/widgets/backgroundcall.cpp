#include "widgets/backgroundcall.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <exception>
#include <thread>

namespace kivo {

void RunKeepingWindowsAlive(const std::function<void()> &work)
{
    std::atomic<bool> done{false};
    std::exception_ptr error;
    QCoreApplication *app = QCoreApplication::instance();
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        if (app)
            QMetaObject::invokeMethod(app, [] {}, Qt::QueuedConnection); // wakes the loop below
    });
    // Not a nested QEventLoop: after the application was told to quit, exec() would return
    // at once while the worker may still wait for the UI thread; processEvents keeps serving it.
    while (!done.load())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    worker.join();
    if (error)
        std::rethrow_exception(error);
}

void RunOnUiThread(const std::function<void()> &fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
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
