#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "concurrency/guarded.hpp"
#include "config/settings.hpp"
#include "error/app_error.hpp"
#include "state/state_db.hpp"
#include "sync/status.hpp"
#include "sync/watcher.hpp"
#include "webdav/client.hpp"

namespace vantorel::app {

// The one long-lived shared object of the program. Each slot has its own lock
// (a broken lock fails every later use with "state lock poisoned"); the two
// flags are lock-free.
//
// Lock rules: locks are taken one at a time and released before the next,
// before any network request and before any long wait. Exactly one nesting
// exists, settings then database (`with_settings_and_db`); while the database
// lock is held no other lock is taken.
class AppState {
  public:
    AppState(std::shared_ptr<state::StateDb> db, config::Settings settings);
    // Stops the watcher before anything else goes: its thread touches
    // `sync_requested` until it is joined.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The record, shared by reference count with every pass.
    const std::shared_ptr<state::StateDb>& db() const { return db_; }

    // A full copy of the settings, the lock released before returning.
    Result<config::Settings> settings();
    // A copy of the connected client (it shares the connection pool of the
    // stored one); NotConnected when there is none.
    Result<webdav::WebDavClient> client();

    concurrency::Guarded<config::Settings>& settings_slot() { return settings_; }
    concurrency::Guarded<std::optional<webdav::WebDavClient>>& client_slot() { return client_; }
    concurrency::Guarded<sync::SyncStatus>& status_slot() { return status_; }
    concurrency::Guarded<std::unique_ptr<sync::FolderWatcher>>& watcher_slot() { return watcher_; }
    concurrency::Guarded<sync::FailureNotice>& failure_notice_slot() { return failure_notice_; }
    // Why the stored account could not be restored from the keyring (its
    // display text), while that lasts; none otherwise.
    concurrency::Guarded<std::optional<std::string>>& keychain_failure_slot() {
        return keychain_failure_;
    }

    // The session restore of the start runs off the main thread; what answers
    // with the session waits for its end, so that the page never shows the
    // login screen of an account that is about to be restored. `begin_restore`
    // before the restore starts; `end_restore` once it has stored its outcome
    // runs the waiting calls on its own thread; `when_restored` runs `then` at
    // once when no restore is under way, later otherwise.
    void begin_restore();
    void end_restore();
    void when_restored(std::function<void()> then);

    // Claimed by a run with a compare-and-exchange, released by a store.
    std::atomic<bool>& sync_running() { return sync_running_; }
    // Set by the watcher, taken by the scheduler with an exchange.
    std::atomic<bool>& sync_requested() { return sync_requested_; }
    // Set by a run that found another one holding the pass; taken by the
    // run that holds it, which then runs once more.
    std::atomic<bool>& sync_rerun() { return sync_rerun_; }
    // Moved on by every emptying of the previews, before the folder goes: a
    // preview whose fetch began before a move is the files of an account that
    // has just gone.
    std::atomic<std::uint64_t>& previews_emptied() { return previews_emptied_; }

    // Runs `change` with the settings lock held and the record at hand: the
    // setters that empty the record do it while holding the settings. The
    // result type of `change` is a Result (or Status); a broken settings lock
    // fails it without running `change`.
    template <class F>
    auto with_settings_and_db(F&& change)
        -> std::invoke_result_t<F, config::Settings&, state::StateDb&> {
        auto guard = settings_.lock();
        if (!guard) {
            return fail(guard.error());
        }
        return std::invoke(std::forward<F>(change), **guard, *db_);
    }

  private:
    std::shared_ptr<state::StateDb> db_;
    concurrency::Guarded<config::Settings> settings_;
    concurrency::Guarded<std::optional<webdav::WebDavClient>> client_;
    concurrency::Guarded<sync::SyncStatus> status_;
    concurrency::Guarded<std::unique_ptr<sync::FolderWatcher>> watcher_;
    concurrency::Guarded<sync::FailureNotice> failure_notice_;
    concurrency::Guarded<std::optional<std::string>> keychain_failure_;
    struct RestoreGate {
        bool running = false;
        std::vector<std::function<void()>> waiting;
    };
    concurrency::Guarded<RestoreGate> restore_;
    std::atomic<bool> sync_running_{false};
    std::atomic<bool> sync_requested_{false};
    std::atomic<bool> sync_rerun_{false};
    std::atomic<std::uint64_t> previews_emptied_{0};
};

}  // namespace vantorel::app
