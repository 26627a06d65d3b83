#pragma once

#include "sync/watcher.hpp"

namespace vantorel::app {

class AppState;
struct AppHandle;

// The watcher's event handler: sets the state's `sync_requested` for an event
// that creates, changes or removes an item whose own name is not ignored.
// Errors, access events, unspecified or other events and changes of metadata
// alone set nothing. Takes no lock, logs nothing, never fails.
void on_fs_event(AppState& state, const sync::WatchResult& result);

// Replaces the watcher of the state with a new one on the current sync root,
// or empties the slot when there is none or the new one cannot start (the
// failure is a warning: the scheduler's period alone then drives passes).
void restart_watcher(const AppHandle& app);

// Starts the watcher again when the folder at the sync root's path is no
// longer the one it watches (a volume mounted on it), which no event tells.
void refresh_watcher(const AppHandle& app);

}  // namespace vantorel::app
