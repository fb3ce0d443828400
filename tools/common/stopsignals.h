#pragma once
// How the servers among the tools stop: SIGINT and SIGTERM are taken by a thread of
// their own, which stops the server; a signal handler could not do that safely.
#include <functional>

namespace kivo::tools {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later;
// ServeUntilStopSignal then takes them. Call first thing in main.
void BlockStopSignals();

// Runs listen, which serves until stop is called, while a thread waits for SIGINT or
// SIGTERM and then calls stop (once isRunning says the server runs: a signal right
// after the bind may come before it does). Returns what listen returned.
bool ServeUntilStopSignal(const std::function<bool()> &listen, const std::function<bool()> &isRunning,
                          const std::function<void()> &stop);

} // namespace kivo::tools
