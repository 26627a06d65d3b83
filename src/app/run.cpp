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

// How a run ended: without a pass (disabled, or a broken lock before the
// claim), with its pass, or at once because another run holds the pass.
enum class RunEnd { NoPass, Ran, Busy };

RunEnd run_once(const AppHandle& app) {
    AppState& state = *app.state;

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
        return RunEnd::NoPass;
    }
    auto client = state.client_slot().copy();
    if (!client) {
        log_broken(client.error());
        return RunEnd::NoPass;
    }

    if (!*client || !settings->sync_root || !settings->sync_zone) {
        auto published = set_status(
            app, state, {sync::SyncPhase::Disabled, std::nullopt, stored_last_sync(state)});
        if (!published) {
            log_broken(published.error());
        }
        return RunEnd::NoPass;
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

    RunningClaim claim(state.sync_running());
    if (!claim.claimed()) {
        return RunEnd::Busy;
    }
    // Whatever was asked for until now, this run takes in.
    state.sync_rerun().store(false, std::memory_order_seq_cst);

    auto syncing = current_status(state);
    if (!syncing) {
        log_broken(syncing.error());
        return RunEnd::Ran;
    }
    if (auto published =
            set_status(app, state, {sync::SyncPhase::Syncing, std::nullopt, syncing->last_sync});
        !published) {
        log_broken(published.error());
        return RunEnd::Ran;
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
        return RunEnd::Ran;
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
        return RunEnd::Ran;
    }

    auto after = state.settings();
    if (!after) {
        log_broken(after.error());
        return RunEnd::Ran;
    }
    if (after->notifications) {
        for (const auto& notice : *notices) {
            const auto shown = sync::notification_for(notice);
            app.notify(shown.title, shown.body);
        }
    }
    return RunEnd::Ran;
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
    while (end == RunEnd::Ran && state.sync_rerun().exchange(false, std::memory_order_seq_cst)) {
        end = run_once(app);
    }
}

}  // namespace vantorel::app
