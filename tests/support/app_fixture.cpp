/*
 * Implements the test recorders and the headless application fixture. Events and notifications
 * from both recorders go into one shared Timeline under its mutex, and each addition wakes any
 * waiter. The fixture opens a state database in its temporary folder, builds the AppState around
 * it, points the handle's emitter and notifier at the Timeline, and gives the handle a clock read
 * from an atomic the test sets.
 */
#include "support/app_fixture.hpp"

#include <stdexcept>

#include "state/state_db.hpp"

namespace vantorel::test {

std::string Sent::describe() const {
    if (kind == Kind::Event) {
        return "event " + name + " " + payload.dump();
    }
    return "notify " + name + " | " + body;
}

// Records under the lock, then wakes waiters and runs on_event outside it, so a hook may call back
// into the Timeline without deadlocking.
void Timeline::add(Sent sent) {
    {
        std::lock_guard guard(mutex_);
        sent_.push_back(sent);
    }
    changed_.notify_all();
    if (sent.kind == Sent::Kind::Event && on_event) {
        on_event(sent);
    }
}

// Returns a copy, so callers filter without holding the lock.
std::vector<Sent> Timeline::all() const {
    std::lock_guard guard(mutex_);
    return sent_;
}

std::vector<nlohmann::ordered_json> Timeline::payloads(const std::string& event) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& s : all()) {
        if (s.kind == Sent::Kind::Event && s.name == event) {
            out.push_back(s.payload);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Timeline::notifications() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : all()) {
        if (s.kind == Sent::Kind::Notification) {
            out.emplace_back(s.name, s.body);
        }
    }
    return out;
}

std::vector<std::string> Timeline::phases() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("sync:status")) {
        // at throws if a sync:status payload lacks "phase".
        out.push_back(p.at("phase").get<std::string>());
    }
    return out;
}

bool Timeline::wait_until(const std::function<bool(const std::vector<Sent>&)>& predicate,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock guard(mutex_);
    // The predicate runs with the lock held, on every wake, against the live vector; it must not
    // call back into this Timeline, since the mutex is not recursive. Returns false if it never
    // holds before the timeout.
    return changed_.wait_for(guard, timeout, [&] { return predicate(sent_); });
}

void RecordingEmitter::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    timeline_->add({Sent::Kind::Event, std::string(event), payload, {}});
}

void RecordingNotifier::notify(const std::string& title, const std::string& body) {
    timeline_->add({Sent::Kind::Notification, title, nullptr, body});
}

// The clock starts at 1'700'000'000 seconds and moves only when the test calls set_now.
AppFixture::AppFixture(config::Settings settings)
    : timeline_(std::make_shared<Timeline>()),
      clock_(std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000)),
      runtime_(std::make_unique<runtime::Runtime>()) {
    auto db = state::StateDb::open(dir_.path() / "data" / "state.db");
    if (!db) {
        // A constructor cannot return an error, so a failed open becomes an exception that fails
        // the test.
        throw std::runtime_error("state.db: " + db.error().message());
    }
    handle_.state = std::make_shared<app::AppState>(std::move(*db), std::move(settings));
    handle_.emitter = std::make_shared<RecordingEmitter>(timeline_);
    handle_.notifier = std::make_shared<RecordingNotifier>(timeline_);
    handle_.dirs =
        platform::AppDirs{dir_.path() / "config", dir_.path() / "data", dir_.path() / "cache",
                          dir_.path() / "log", dir_.path() / "downloads"};
    handle_.runtime = runtime_.get();
    // The lambda holds its own share of the atomic, so copies of the handle can read the clock as
    // long as they exist.
    handle_.clock = [clock = clock_] { return clock->load(); };
}

AppFixture::~AppFixture() {
    // Every task ends (and drops its copy of the handle) before the state goes.
    runtime_->shutdown();
}

}  // namespace vantorel::test
