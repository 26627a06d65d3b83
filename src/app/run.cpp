#include "app/run.hpp"

#include <malloc.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/watcher_state.hpp"
#include "log/log.hpp"
#include "sync/events.hpp"
#include "sync/pass.hpp"

namespace vantorel::app {

Result<sync::SyncStatus> current_status(AppState& state) {
    return state.status_slot().copy();
}

Status set_status(const AppHandle& app, AppState& state, const sync::SyncStatus& status) {
    auto stored = state.status_slot().with([&](sync::SyncStatus& slot) { slot = status; });
    if (!stored) {
        return fail(stored.error());
    }
    app.emit(sync::kStatusEvent, status.to_json());
    return {};
}

namespace {

// Holds `sync_running` from its claim to the end of the run; released early,
// before the final status, on the normal way out, and on every other way out
// too, so that a failure inside a run never blocks the runs after it.
class RunningClaim {
  public:
    explicit RunningClaim(std::atomic<bool>& flag) : flag_(flag) {
        bool expected = false;
        claimed_ = flag_.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
    }
    ~RunningClaim() { release(); }
    RunningClaim(const RunningClaim&) = delete;
    RunningClaim& operator=(const RunningClaim&) = delete;

    bool claimed() const { return claimed_; }
    void release() {
        if (claimed_) {
            flag_.store(false, std::memory_order_seq_cst);
            claimed_ = false;
        }
    }

  private:
    std::atomic<bool>& flag_;
    bool claimed_ = false;
};

void log_broken(const AppError& error) {
    log::error(log::kSync, "{}", error.message());
}

std::optional<std::uint64_t> stored_last_sync(AppState& state) {
    auto status = current_status(state);
    return status ? status->last_sync : std::nullopt;
}

}  // namespace

namespace {

// How a run ended: having held the pass (whether a pass ran or not), at once
// because another run holds it, or saying "disabled" while another run holds it.
enum class RunEnd { Held, Busy, Disabled };

// Publishes "disabled" when no pass is possible; true then.
bool publish_if_disabled(const AppHandle& app, const config::Settings& settings,
                         const std::optional<webdav::WebDavClient>& client) {
    if (client && settings.sync_root && settings.sync_zone) {
        return false;
    }
    AppState& state = *app.state;
    auto published =
        set_status(app, state, {sync::SyncPhase::Disabled, std::nullopt, stored_last_sync(state)});
    if (!published) {
        log_broken(published.error());
    }
    return true;
}

RunEnd run_once(const AppHandle& app) {
    AppState& state = *app.state;

    // The pass is claimed before anything it runs on is read, and what was asked
    // for until now is taken in at once: a request that lands later, at any
    // moment of this run, stays asked for, and runs once more when this run ends.
    RunningClaim claim(state.sync_running());
    if (!claim.claimed()) {
        // Without a client, root or zone, that is said even while another run holds the pass.
        auto settings = state.settings();
        auto client = state.client_slot().copy();
        if (settings && client && publish_if_disabled(app, *settings, *client)) {
            return RunEnd::Disabled;
        }
        return RunEnd::Busy;
    }
    state.sync_rerun().store(false, std::memory_order_seq_cst);

    // The record's generation is read before the settings are copied: a reset
    // that lands after this point (a new root, zone, host or a disconnect)
    // then always advances it, and the pass leaves the emptied record alone.
    const std::uint64_t generation = state.db()->generation();

    // A volume mounted on the root since the watcher started hides the folder
    // it watches: changes would wait for the period until the next start-up.
    refresh_watcher(app);

    auto settings = state.settings();
    if (!settings) {
        log_broken(settings.error());
        return RunEnd::Held;
    }
    auto client = state.client_slot().copy();
    if (!client) {
        log_broken(client.error());
        return RunEnd::Held;
    }
    if (publish_if_disabled(app, *settings, *client)) {
        return RunEnd::Held;
    }

    // The pass's records reach the windows in paced batches; the final status
    // below follows them all.
    auto events = std::make_shared<sync::PacedEvents>(app.emitter);
    sync::SyncContext context{
        .client = std::make_shared<webdav::WebDavClient>(std::move(**client)),
        .sync_root = *settings->sync_root,
        .zone = *settings->sync_zone,
        .device_name = settings->device_name,
        .db = state.db(),
        .events = events,
        .generation = generation,
        .limits = {},
    };

    auto syncing = current_status(state);
    if (!syncing) {
        log_broken(syncing.error());
        return RunEnd::Held;
    }
    if (auto published =
            set_status(app, state, {sync::SyncPhase::Syncing, std::nullopt, syncing->last_sync});
        !published) {
        log_broken(published.error());
        return RunEnd::Held;
    }

    const auto started = std::chrono::steady_clock::now();
    const Result<sync::PassOutcome> result = sync::sync_pass(context);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    events->flush();
    log::info(log::kSync, "passe de synchronisation terminée en {:.3f} s", took.count());
    // The pass's listings and record are gone by now; without this the allocator would keep
    // their peak for the whole time the program rests.
    ::malloc_trim(0);

    auto notices = state.failure_notice_slot().with([&](sync::FailureNotice& notice) {
        return sync::settle_failure_notice(notice, result, app.now());
    });
    if (!notices) {
        log_broken(notices.error());
        return RunEnd::Held;
    }

    if (!result) {
        log::warn(log::kSync, "passe de synchronisation en échec : {}", result.error().message());
    }

    sync::SyncStatus final_status;
    if (result) {
        final_status.phase = sync::SyncPhase::Idle;
        final_status.message = sync::summary(*result);
        final_status.last_sync = app.now();
    } else {
        final_status.phase = sync::SyncPhase::Error;
        final_status.message = result.error().message();
        final_status.last_sync = stored_last_sync(state);
    }

    claim.release();
    if (auto published = set_status(app, state, final_status); !published) {
        log_broken(published.error());
        return RunEnd::Held;
    }

    auto after = state.settings();
    if (!after) {
        log_broken(after.error());
        return RunEnd::Held;
    }
    if (after->notifications) {
        for (const auto& notice : *notices) {
            const auto shown = sync::notification_for(notice);
            app.notify(shown.title, shown.body);
        }
    }
    return RunEnd::Held;
}

}  // namespace

void run_sync(const AppHandle& app) {
    AppState& state = *app.state;
    RunEnd end = run_once(app);
    if (end == RunEnd::Busy) {
        // Asked for while a run holds the pass (a setter that emptied the
        // record, a click on "sync now"): that run runs once more when it
        // ends. Claimed again right after, in case it ended meanwhile.
        state.sync_rerun().store(true, std::memory_order_seq_cst);
        end = run_once(app);
    }
    // Only the run that held the pass answers what was asked for meanwhile.
    while (end == RunEnd::Held && state.sync_rerun().exchange(false, std::memory_order_seq_cst)) {
        end = run_once(app);
    }
}

}  // namespace vantorel::app
