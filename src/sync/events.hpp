#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/services.hpp"

namespace vantorel::sync {

// What a completed step of a pass did. The order is part of the interface.
enum class ActivityKind : std::uint8_t {
    Downloaded,  // a file received from the server
    Uploaded,    // a file sent to the server (a refused rename sent again in full too)
    Moved,       // a local rename carried out on the server
    Folder,      // a folder created, locally or on the server
    Removed,     // a file deleted locally because the server no longer has it
    Pushed,      // an item deleted on the server because it is gone locally
    Conflict,    // a file changed on both sides, the local version set aside
};

// "downloaded", "uploaded", "moved", "folder", "removed", "pushed", "conflict".
std::string_view activity_kind_text(ActivityKind kind) noexcept;

struct Activity {
    ActivityKind kind = ActivityKind::Downloaded;
    std::string name;      // the text after the last "/" of `path`
    std::string path;      // drive path of the item
    std::uint64_t at = 0;  // now_secs() when reported
};

enum class Direction : std::uint8_t { Down, Up };

// "down", "up".
std::string_view direction_text(Direction direction) noexcept;

struct Progress {
    std::string name;
    Direction direction = Direction::Down;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
};

// {"kind","name","path","at"} in that order.
nlohmann::ordered_json to_json(const Activity& activity);
// {"name","direction","done","total"} in that order; an unknown total is null.
nlohmann::ordered_json to_json(const Progress& progress);

inline constexpr std::string_view kActivityEvent = "sync:activity";
inline constexpr std::string_view kProgressEvent = "sync:progress";

// Where the engine reports completed steps and transfer progress. Calls may
// come from several worker threads at once and never report a failure back.
class SyncEvents {
  public:
    virtual ~SyncEvents() = default;
    virtual void activity(Activity activity) = 0;
    virtual void progress(Progress progress) = 0;
};

// The sink of a real run: every record becomes an event broadcast to every
// window. A failure to emit is dropped; the pass never waits on the windows.
class EmitterEvents final : public SyncEvents {
  public:
    explicit EmitterEvents(std::shared_ptr<platform::EventEmitter> emitter)
        : emitter_(std::move(emitter)) {}

    void activity(Activity activity) override;
    void progress(Progress progress) override;

  private:
    std::shared_ptr<platform::EventEmitter> emitter_;
};

// One record of the engine on its way to the windows.
using SyncRecord = std::variant<Activity, Progress>;

// Drops from `records` every progress that a later progress of the same batch
// supersedes: a window shows one transfer at a time, the latest one, so only
// the last progress of a batch handed over at once can ever be seen. Every
// activity stays, in its place.
void fold_superseded(std::vector<SyncRecord>& records);

// The shortest time between two batches handed to the windows: the page draws
// at most ten times a second, whatever arrives in between.
inline constexpr std::chrono::milliseconds kEventInterval{100};

// The sink of a real run. Records are held and handed to the emitter in
// batches, at most one batch per `interval`, each folded (fold_superseded)
// and in the order they came: a pass over many small files no longer makes
// the windows parse a progress for every file. A thread of its own hands over
// what is held once the interval has passed, so nothing waits for the next
// record; flush hands it over at once, and the destructor does too.
class PacedEvents final : public SyncEvents {
  public:
    explicit PacedEvents(std::shared_ptr<platform::EventEmitter> emitter,
                         std::chrono::steady_clock::duration interval = kEventInterval);
    ~PacedEvents() override;
    PacedEvents(const PacedEvents&) = delete;
    PacedEvents& operator=(const PacedEvents&) = delete;

    void activity(Activity activity) override;
    void progress(Progress progress) override;
    // Hands over everything held so far before it returns; what the run emits
    // after it (the pass's final status) comes after every record of the pass.
    void flush();

  private:
    void hold(SyncRecord record);
    void deliver(std::vector<SyncRecord> batch);
    void run(const std::stop_token& stop);

    std::shared_ptr<platform::EventEmitter> emitter_;
    std::chrono::steady_clock::duration interval_;
    std::mutex held_mutex_;
    std::condition_variable_any wake_;
    std::vector<SyncRecord> held_;
    std::chrono::steady_clock::time_point last_delivery_;
    // Taken for a whole hand-over, so that two batches never interleave.
    std::mutex delivery_mutex_;
    std::jthread thread_;
};

// Whole seconds since 1970-01-01 UTC; 0 when the clock is set before 1970.
std::uint64_t now_secs() noexcept;

// Builds the Activity of `path` (its name is the text after the last "/")
// stamped with now_secs(), and hands it to the sink.
void report_activity(SyncEvents& events, ActivityKind kind, std::string_view path);

}  // namespace vantorel::sync
