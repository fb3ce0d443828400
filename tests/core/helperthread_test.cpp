#include "platform/helperthread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace kivo;

// The work may hand a job to the application thread and wait for it, as the progress
// window's lines do: the caller serves its events meanwhile.
TEST(HelperThread, WorkRunsElsewhereWhileTheApplicationThreadServesIt)
{
    QThread *const app = QCoreApplication::instance()->thread();
    ASSERT_EQ(QThread::currentThread(), app);
    QThread *workThread = nullptr;
    QThread *jobThread = nullptr;
    RunOnHelperThread([&] {
        workThread = QThread::currentThread();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { jobThread = QThread::currentThread(); }, Qt::BlockingQueuedConnection);
    });
    EXPECT_NE(workThread, app);
    EXPECT_EQ(jobThread, app);
}

TEST(HelperThread, AnExceptionOfTheWorkReachesTheCaller)
{
    EXPECT_THROW(RunOnHelperThread([] { throw std::runtime_error("disk full"); }), std::runtime_error);
}

// Called from a thread other than the application's it waits for the work, and an
// exception still reaches that caller.
TEST(HelperThread, FromAnotherThreadItWaitsForTheWork)
{
    bool ran = false;
    bool threw = false;
    std::thread caller([&] {
        RunOnHelperThread([&] { ran = true; });
        try {
            RunOnHelperThread([] { throw std::runtime_error("no answer"); });
        } catch (const std::runtime_error &) {
            threw = true;
        }
    });
    caller.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(threw);
}
