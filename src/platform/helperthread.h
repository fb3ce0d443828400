#pragma once
#include <functional>

namespace kivo {

// Runs work on a helper thread and returns when it has finished; an exception thrown by
// work is rethrown here, on the caller's thread. Called on the application's thread, it
// goes on handling that thread's events meanwhile, so windows repaint and work may hand
// jobs back to the application thread (blocking queued calls) without a deadlock.
void RunOnHelperThread(const std::function<void()> &work);

} // namespace kivo
