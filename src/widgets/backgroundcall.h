#pragma once
#include <functional>

namespace kivo {

// Runs work on a helper thread while the calling (UI) thread keeps handling events,
// so windows repaint during blocking requests. Returns when work has finished; an
// exception thrown by work is rethrown here, on the caller's thread.
void RunKeepingWindowsAlive(const std::function<void()> &work);

// Runs fn on the UI thread and waits for it (fn runs directly when called there).
// Work started by RunKeepingWindowsAlive uses it to reach widgets.
void RunOnUiThread(const std::function<void()> &fn);

} // namespace kivo
