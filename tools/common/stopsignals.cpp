/*
 * Turns SIGINT and SIGTERM into an orderly stop: both are blocked up front, and a waiter thread
 * collects one with sigwait and calls stop while the calling thread is inside listen.
 */
#include "stopsignals.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace kivo::tools {

namespace {

sigset_t StopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    return stopSignals;
}

} // namespace

void BlockStopSignals()
{
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

bool ServeUntilStopSignal(const std::function<bool()> &listen, const std::function<bool()> &isRunning,
                          const std::function<void()> &stop)
{
    const sigset_t stopSignals = StopSignals();
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        // The finished flag ends this loop too; otherwise a listen that failed at once would leave
        // the waiter looping and the join below stuck.
        while (!isRunning() && !finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop();
    });
    const bool clean = listen();
    finished = true;
    kill(getpid(), SIGTERM); // releases the waiter when the server ended by itself
    waiter.join();
    return clean;
}

} // namespace kivo::tools
