/*
 * Turns the engine's activity and progress records into JSON events and hands them to a platform
 * event emitter, either one by one as they arrive (EmitterEvents) or held and delivered in paced
 * batches (PacedEvents). In the paced sink, hold appends under held_mutex_, and run waits until
 * the interval since last_delivery_ has passed. Then flush swaps out what is held, and deliver
 * folds superseded progress and emits each record. The destructor stops and joins the thread
 * before a last flush, so records still held are handed over.
 */
#include "sync/events.hpp"

#include <chrono>
#include <exception>
#include <iterator>

namespace vantorel::sync {

std::string_view activity_kind_text(ActivityKind kind) noexcept {
    switch (kind) {
        case ActivityKind::Downloaded:
            return "downloaded";
        case ActivityKind::Uploaded:
            return "uploaded";
        case ActivityKind::Moved:
            return "moved";
        case ActivityKind::Folder:
            return "folder";
        case ActivityKind::Removed:
            return "removed";
        case ActivityKind::Pushed:
            return "pushed";
        case ActivityKind::Conflict:
            return "conflict";
    }
    // Reached only by a value outside the enumerators, such as one cast from a raw byte; it gets
    // the first kind's text.
    return "downloaded";
}

std::string_view direction_text(Direction direction) noexcept {
    return direction == Direction::Up ? "up" : "down";
}

nlohmann::ordered_json to_json(const Activity& activity) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["kind"] = activity_kind_text(activity.kind);
    json["name"] = activity.name;
    json["path"] = activity.path;
    json["at"] = activity.at;
    return json;
}

nlohmann::ordered_json to_json(const Progress& progress) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["name"] = progress.name;
    json["direction"] = direction_text(progress.direction);
    json["done"] = progress.done;
    json["total"] =
        progress.total ? nlohmann::ordered_json(*progress.total) : nlohmann::ordered_json(nullptr);
    return json;
}

void EmitterEvents::activity(Activity activity) {
    if (!emitter_) {
        return;
    }
    // Emission is fire and forget: whatever goes wrong on the way to the
    // windows must not reach the pass.
    try {
        emitter_->emit(kActivityEvent, to_json(activity));
    } catch (const std::exception&) {
    }
}

void EmitterEvents::progress(Progress progress) {
    if (!emitter_) {
        return;
    }
    try {
        emitter_->emit(kProgressEvent, to_json(progress));
    } catch (const std::exception&) {
    }
}

// Example: [P1, A, P2, P3] read from the end keeps P3, drops P2, keeps A, drops P1, giving [A,
// P3].
void fold_superseded(std::vector<SyncRecord>& records) {
    bool later_progress = false;
    std::vector<SyncRecord> kept;
    kept.reserve(records.size());
    // From the end: a progress is kept only when no progress follows it.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (std::holds_alternative<Progress>(*it)) {
            if (later_progress) {
                continue;
            }
            later_progress = true;
        }
        kept.push_back(std::move(*it));
    }
    // kept holds the records newest first; its reverse iterators restore the original order.
    records.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

PacedEvents::PacedEvents(std::shared_ptr<platform::EventEmitter> emitter,
                         std::chrono::steady_clock::duration interval)
    : emitter_(std::move(emitter)),
      interval_(interval),
      last_delivery_(std::chrono::steady_clock::now()),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

PacedEvents::~PacedEvents() {
    // The stop request and the notify make run leave its wait; the join comes before the last
    // flush, so no batch from the thread can follow it.
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
    flush();
}

void PacedEvents::activity(Activity activity) {
    hold(std::move(activity));
}

void PacedEvents::progress(Progress progress) {
    hold(std::move(progress));
}

void PacedEvents::hold(SyncRecord record) {
    bool first = false;
    {
        std::lock_guard lock(held_mutex_);
        // Only the first record of an empty batch needs to wake a thread waiting for records;
        // later ones join the batch already due.
        first = held_.empty();
        held_.push_back(std::move(record));
    }
    if (first) {
        wake_.notify_all();
    }
}

void PacedEvents::flush() {
    // Held across both the swap and the emits, so batches taken by the caller and by the thread go
    // out whole and in order.
    std::lock_guard delivering(delivery_mutex_);
    std::vector<SyncRecord> batch;
    {
        std::lock_guard lock(held_mutex_);
        batch.swap(held_);
        last_delivery_ = std::chrono::steady_clock::now();
    }
    deliver(std::move(batch));
}

void PacedEvents::run(const std::stop_token& stop) {
    std::unique_lock lock(held_mutex_);
    while (!stop.stop_requested()) {
        if (held_.empty()) {
            // Returns once a record is held or a stop is requested; the loop then checks both
            // again.
            wake_.wait(lock, stop, [this] { return !held_.empty(); });
            continue;
        }
        const auto due = last_delivery_ + interval_;
        if (std::chrono::steady_clock::now() < due) {
            // The predicate never holds, so notifications are ignored and this returns only at the
            // due time or on stop.
            wake_.wait_until(lock, stop, due, [] { return false; });
            continue;
        }
        // flush takes held_mutex_ itself, and callers of hold must not wait while events are
        // emitted.
        lock.unlock();
        flush();
        lock.lock();
    }
}

void PacedEvents::deliver(std::vector<SyncRecord> batch) {
    if (!emitter_ || batch.empty()) {
        return;
    }
    fold_superseded(batch);
    for (const auto& record : batch) {
        // Fire and forget, record by record: one the windows refuse costs only itself.
        try {
            if (const auto* activity = std::get_if<Activity>(&record)) {
                emitter_->emit(kActivityEvent, to_json(*activity));
            } else {
                emitter_->emit(kProgressEvent, to_json(std::get<Progress>(record)));
            }
        } catch (const std::exception&) {
        }
    }
}

std::uint64_t now_secs() noexcept {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before the epoch gives a negative count, clamped to 0.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void report_activity(SyncEvents& events, ActivityKind kind, std::string_view path) {
    const auto slash = path.rfind('/');
    // "docs/a.txt" gives "a.txt"; a path without "/" is its own name, and one ending in "/" gives
    // an empty name.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    events.activity(Activity{kind, std::string(name), std::string(path), now_secs()});
}

}  // namespace vantorel::sync
