#pragma once

#include "error/app_error.hpp"
#include "sync/status.hpp"

namespace vantorel::commands {
class AppState;
struct AppHandle;
}  // namespace vantorel::commands

namespace vantorel::sync {

// A copy of the stored status, the status lock released before returning.
Result<SyncStatus> current_status(commands::AppState& state);

// Stores the status, releases the status lock, and only then broadcasts it as
// "sync:status". Fails only on a broken status lock (nothing is sent then).
Status set_status(const commands::AppHandle& app, commands::AppState& state,
                  const SyncStatus& status);

// The one way to run a pass. Without a client, sync root or zone it publishes
// "disabled"; while another run holds the pass it returns at once, unqueued;
// otherwise it publishes "syncing", runs the pass on this thread, and ends
// with "idle" (and a summary) or "error", a warning, and the notifications
// due when the settings allow them. Never fails; blocks for the whole pass.
void run_sync(const commands::AppHandle& app);

}  // namespace vantorel::sync
