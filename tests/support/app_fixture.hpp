#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "config/settings.hpp"
#include "platform/services.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::test {

// One thing the application sent out: an event to the windows or a desktop
// notification, in the order they were sent.
struct Sent {
    enum class Kind { Event, Notification } kind;
    std::string name;                // event name, or notification title
    nlohmann::ordered_json payload;  // event payload
    std::string body;                // notification body

    // "event sync:status {...}" or "notify <title> | <body>", for messages.
    std::string describe() const;
};

// Records the events and notifications of one application; a test can hook
// into each event as it is sent (on the sender's thread).
class Timeline {
  public:
    void add(Sent sent);
    std::vector<Sent> all() const;
    std::vector<nlohmann::ordered_json> payloads(const std::string& event) const;
    std::vector<std::pair<std::string, std::string>> notifications() const;
    // The "phase" of every "sync:status", in order.
    std::vector<std::string> phases() const;
    // Waits up to `timeout` for `predicate` over everything sent so far.
    bool wait_until(const std::function<bool(const std::vector<Sent>&)>& predicate,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Called for each event right after it is recorded, outside the lock.
    std::function<void(const Sent&)> on_event;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Sent> sent_;
};

class RecordingEmitter final : public platform::EventEmitter {
  public:
    explicit RecordingEmitter(std::shared_ptr<Timeline> timeline)
        : timeline_(std::move(timeline)) {}
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;

  private:
    std::shared_ptr<Timeline> timeline_;
};

class RecordingNotifier final : public platform::Notifier {
  public:
    explicit RecordingNotifier(std::shared_ptr<Timeline> timeline)
        : timeline_(std::move(timeline)) {}
    void notify(const std::string& title, const std::string& body) override;

  private:
    std::shared_ptr<Timeline> timeline_;
};

// A whole application without a window: a state database in a temporary
// folder, the given settings, a runtime, recorders for events and
// notifications, and a clock the test sets by hand.
class AppFixture {
  public:
    explicit AppFixture(config::Settings settings = config::Settings::defaults());
    ~AppFixture();

    const std::filesystem::path& dir() const { return dir_.path(); }
    app::AppState& state() { return *handle_.state; }
    const app::AppHandle& app() const { return handle_; }
    Timeline& timeline() { return *timeline_; }
    runtime::Runtime& runtime() { return *runtime_; }

    std::uint64_t now() const { return *clock_; }
    void set_now(std::uint64_t secs) { *clock_ = secs; }

  private:
    TempDir dir_;
    std::shared_ptr<Timeline> timeline_;
    std::shared_ptr<std::atomic<std::uint64_t>> clock_;
    std::unique_ptr<runtime::Runtime> runtime_;
    app::AppHandle handle_;
};

}  // namespace vantorel::test
