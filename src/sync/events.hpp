#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Whole seconds since 1970-01-01 UTC; 0 when the clock is set before 1970.
std::uint64_t now_secs() noexcept;

// Builds the Activity of `path` (its name is the text after the last "/")
// stamped with now_secs(), and hands it to the sink.
void report_activity(SyncEvents& events, ActivityKind kind, std::string_view path);

}  // namespace vantorel::sync
