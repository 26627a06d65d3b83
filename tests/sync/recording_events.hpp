#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/events.hpp"

namespace vantorel::test {

// A SyncEvents sink that keeps every record, for tests of the engine.
class RecordingEvents final : public sync::SyncEvents {
  public:
    void activity(sync::Activity activity) override {
        std::lock_guard lock(mutex_);
        activities_.push_back(std::move(activity));
    }
    void progress(sync::Progress progress) override {
        std::lock_guard lock(mutex_);
        progress_.push_back(std::move(progress));
    }

    std::vector<sync::Activity> activities() const {
        std::lock_guard lock(mutex_);
        return activities_;
    }
    std::vector<sync::Progress> progress_events() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    // "kind path" for each activity, in order: compact to compare in tests.
    std::vector<std::string> activity_lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        for (const auto& a : activities_) {
            lines.push_back(std::string(sync::activity_kind_text(a.kind)) + " " + a.path);
        }
        return lines;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        activities_.clear();
        progress_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<sync::Activity> activities_;
    std::vector<sync::Progress> progress_;
};

// Forwards to a recording sink and lets the test act in the middle of a pass.
class HookedEvents final : public sync::SyncEvents {
  public:
    explicit HookedEvents(RecordingEvents& inner) : inner_(inner) {}
    void activity(sync::Activity a) override { inner_.activity(std::move(a)); }
    void progress(sync::Progress p) override {
        if (on_progress) {
            on_progress(p);
        }
        inner_.progress(std::move(p));
    }
    std::function<void(const sync::Progress&)> on_progress;

  private:
    RecordingEvents& inner_;
};

}  // namespace vantorel::test
