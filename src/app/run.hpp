#pragma once

#include "error/app_error.hpp"
#include "sync/status.hpp"

namespace vantorel::app {

class AppState;
struct AppHandle;

// A copy of the stored status, the status lock released before returning.
Result<sync::SyncStatus> current_status(AppState& state);

// Stores the status, releases the status lock, and only then broadcasts it as
// "sync:status". Fails only on a broken status lock (nothing is sent then).
Status set_status(const AppHandle& app, AppState& state, const sync::SyncStatus& status);

// The one way to run a pass. Without a client, sync root or zone it publishes
// "disabled"; while another run holds the pass it returns at once, and that
// run runs once more as soon as it ends; otherwise it publishes "syncing",
// runs the pass on this thread, and ends with "idle" (and a summary) or
// "error", a warning, and the notifications due when the settings allow
// them. Never fails; blocks for the whole pass (and the runs asked for
// meanwhile).
void run_sync(const AppHandle& app);

}  // namespace vantorel::app
