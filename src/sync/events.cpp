#include "sync/events.hpp"

#include <chrono>
#include <exception>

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

std::uint64_t now_secs() noexcept {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void report_activity(SyncEvents& events, ActivityKind kind, std::string_view path) {
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    events.activity(Activity{kind, std::string(name), std::string(path), now_secs()});
}

}  // namespace vantorel::sync
