/*
 * Builds the shared state with every slot empty or default and implements the restore gate:
 * `begin_restore` sets a flag, `when_restored` queues callbacks while it is set, and `end_restore`
 * clears it and runs the queued callbacks after the gate's lock is released.
 */
#include "app/app_state.hpp"

#include <utility>

namespace vantorel::app {

AppState::AppState(std::shared_ptr<state::StateDb> db, config::Settings settings)
    : db_(std::move(db)),
      settings_(std::move(settings)),
      client_(std::nullopt),
      status_(sync::SyncStatus{}),
      watcher_(nullptr),
      failure_notice_(sync::FailureNotice{}),
      keychain_failure_(std::nullopt),
      restore_(RestoreGate{}) {}

AppState::~AppState() {
    // On a broken watcher lock the watcher is left as it is.
    if (auto slot = watcher_.lock()) {
        (**slot).reset();
    }
}

Result<config::Settings> AppState::settings() {
    return settings_.copy();
}

Result<webdav::WebDavClient> AppState::client() {
    auto copy = client_.copy();
    if (!copy) {
        return fail(copy.error());
    }
    // The slot itself is readable but holds no client: not connected.
    if (!*copy) {
        return fail(AppError::not_connected());
    }
    return std::move(**copy);
}

void AppState::begin_restore() {
    (void)restore_.with([](RestoreGate& gate) { gate.running = true; });
}

void AppState::end_restore() {
    auto waiting = restore_.with([](RestoreGate& gate) {
        gate.running = false;
        // The queue is taken out under the lock and emptied there, so each waiting call runs once,
        // outside the lock.
        return std::exchange(gate.waiting, {});
    });
    if (waiting) {
        for (auto& then : *waiting) {
            then();
        }
    }
}

void AppState::when_restored(std::function<void()> then) {
    auto later = restore_.with([&](RestoreGate& gate) {
        if (gate.running) {
            gate.waiting.push_back(std::move(then));
            return true;
        }
        return false;
    });
    // A broken lock cannot hold the call back: it answers with what there is.
    if (!later || !*later) {
        // Runs on the caller's thread, before `when_restored` returns.
        then();
    }
}

}  // namespace vantorel::app
