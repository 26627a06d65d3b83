/*
 * Tests the sync event layer: the JSON form of activity and progress records, the text for each
 * activity kind, how report_activity names a path, the wall-clock helper, and two sinks that pass
 * records on to a platform::EventEmitter. Two fake emitters record what reaches them.
 * CapturingEmitter serves the direct EmitterEvents sink. SharedEmitter locks its list so that
 * PacedEvents may emit from its own thread while the test reads. Either fake can be made to throw,
 * which checks that both sinks absorb a failing emitter.
 */
#include "sync/events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/recording_events.hpp"

namespace vantorel::sync {
namespace {

// Keeps each emitted event as a name and compact JSON text pair. When fail is set it throws before
// recording, so a refused event leaves events unchanged.
class CapturingEmitter final : public platform::EventEmitter {
  public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (fail) {
            throw std::runtime_error("window gone");
        }
        events.emplace_back(std::string(event), payload.dump());
    }
    bool fail = false;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST(SyncEvents, ActivityJsonHasItsKeysInOrderAndUtf8Text) {
    // The name holds a quote, a backslash and non-ASCII letters. The expected text escapes only
    // the quote and backslash, leaves é as raw UTF-8, and keeps the keys in the order kind, name,
    // path, at.
    Activity activity{ActivityKind::Conflict, "l\"été\\.txt", "/Mon Drive/l\"été\\.txt", 42};
    EXPECT_EQ(
        to_json(activity).dump(),
        R"({"kind":"conflict","name":"l\"été\\.txt","path":"/Mon Drive/l\"été\\.txt","at":42})");
}

TEST(SyncEvents, EveryKindHasItsText) {
    const std::vector<std::pair<ActivityKind, std::string>> kinds = {
        {ActivityKind::Downloaded, "downloaded"}, {ActivityKind::Uploaded, "uploaded"},
        {ActivityKind::Moved, "moved"},           {ActivityKind::Folder, "folder"},
        {ActivityKind::Removed, "removed"},       {ActivityKind::Pushed, "pushed"},
        {ActivityKind::Conflict, "conflict"},
    };
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // Pins each listed kind's numeric value to its position in this table, so reordering the
        // enum fails here as well as changing a text.
        EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
        EXPECT_EQ(activity_kind_text(kinds[i].first), kinds[i].second);
    }
}

TEST(SyncEvents, ProgressWithoutTotalWritesNull) {
    // An absent total must come out as null, while a zero total stays 0, so "unknown size" and
    // "empty" remain distinguishable.
    EXPECT_EQ(to_json(Progress{"a.bin", Direction::Down, 300, std::nullopt}).dump(),
              R"({"name":"a.bin","direction":"down","done":300,"total":null})");
    EXPECT_EQ(to_json(Progress{"a.bin", Direction::Up, 0, 0}).dump(),
              R"({"name":"a.bin","direction":"up","done":0,"total":0})");
}

TEST(SyncEvents, ReportActivityNamesTheLastSegment) {
    test::RecordingEvents events;
    const auto before = now_secs();
    // The name is the text after the last slash: "/Mon Drive/a/b.txt" gives "b.txt", "plain" with
    // no slash stays whole, and a trailing slash gives an empty name.
    report_activity(events, ActivityKind::Downloaded, "/Mon Drive/a/b.txt");
    report_activity(events, ActivityKind::Folder, "plain");
    report_activity(events, ActivityKind::Pushed, "/Mon Drive/dir/");
    const auto after = now_secs();
    const auto got = events.activities();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, ActivityKind::Downloaded);
    EXPECT_EQ(got[0].name, "b.txt");
    EXPECT_EQ(got[0].path, "/Mon Drive/a/b.txt");
    // The timestamp is taken inside the call, so it must fall between the two readings around it.
    EXPECT_GE(got[0].at, before);
    EXPECT_LE(got[0].at, after);
    EXPECT_EQ(got[1].name, "plain");
    EXPECT_EQ(got[2].name, "");
}

TEST(SyncEvents, NowSecsIsTheWallClockInWholeSeconds) {
    const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const auto got = static_cast<long long>(now_secs());
    EXPECT_GE(got, expected);
    // One second of slack covers a second boundary crossed between the reference reading and the
    // call.
    EXPECT_LE(got, expected + 1);
}

TEST(SyncEvents, EmitterSinkBroadcastsNamedEventsAndSwallowsFailures) {
    auto emitter = std::make_shared<CapturingEmitter>();
    EmitterEvents sink(emitter);
    sink.activity(Activity{ActivityKind::Moved, "b", "/Z/b", 7});
    sink.progress(Progress{"b", Direction::Up, 5, 10});
    ASSERT_EQ(emitter->events.size(), 2u);
    EXPECT_EQ(emitter->events[0].first, "sync:activity");
    EXPECT_EQ(emitter->events[0].second, R"({"kind":"moved","name":"b","path":"/Z/b","at":7})");
    EXPECT_EQ(emitter->events[1].first, "sync:progress");
    EXPECT_EQ(emitter->events[1].second, R"({"name":"b","direction":"up","done":5,"total":10})");

    // Once the emitter throws, both calls must still return normally, and a sink built with a null
    // emitter must accept records too.
    emitter->fail = true;
    EXPECT_NO_THROW(sink.activity(Activity{ActivityKind::Moved, "b", "/Z/b", 7}));
    EXPECT_NO_THROW(sink.progress(Progress{"b", Direction::Up, 5, 10}));
    EmitterEvents without(nullptr);
    EXPECT_NO_THROW(without.activity(Activity{}));
}

// What the paced sink hands over, from its own thread or the caller's.
class SharedEmitter final : public platform::EventEmitter {
  public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        // Holding the mutex across the fail check, append and notify keeps events() and wait_for
        // on the test thread consistent with emits from the sink's thread.
        std::lock_guard lock(mutex_);
        if (fail) {
            throw std::runtime_error("window gone");
        }
        events_.push_back(std::string(event) + " " + payload.dump());
        changed_.notify_all();
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until `count` events have come; a missing hand-over fails the
    // test instead of hanging it.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate form handles spurious wakeups and events that arrived before the wait
        // began. It returns false after 60 seconds.
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return events_.size() >= count; });
    }
    bool fail = false;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Long enough that only flush (or the end of the sink) hands anything over.
constexpr auto kNever = std::chrono::hours(1);

std::string progress_event(std::string_view name, std::uint64_t done, std::uint64_t total,
                           std::string_view direction = "down") {
    // Builds the line as SharedEmitter stores it. Doubled braces are fmt's escape for literal
    // braces, and total is always a number here.
    return fmt::format(R"(sync:progress {{"name":"{}","direction":"{}","done":{},"total":{}}})",
                       name, direction, done, total);
}

std::string activity_event(std::string_view kind, std::string_view name) {
    // Path and time are fixed at "/Z/<name>" and 7, matching every activity the tests send.
    return fmt::format(R"(sync:activity {{"kind":"{}","name":"{}","path":"/Z/{}","at":7}})", kind,
                       name, name);
}

TEST(PacedEvents, FoldsSupersededProgressAndKeepsEveryActivityInItsPlace) {
    auto emitter = std::make_shared<SharedEmitter>();
    PacedEvents sink(emitter, kNever);
    sink.progress(Progress{"a", Direction::Down, 0, 1000});
    sink.progress(Progress{"a", Direction::Down, 500, 1000});
    sink.progress(Progress{"a", Direction::Down, 1000, 1000});
    sink.activity(Activity{ActivityKind::Downloaded, "a", "/Z/a", 7});
    sink.progress(Progress{"b", Direction::Down, 8, 8});
    sink.activity(Activity{ActivityKind::Downloaded, "b", "/Z/b", 7});
    // Two records alike are two pieces of news.
    sink.activity(Activity{ActivityKind::Removed, "c", "/Z/c", 7});
    sink.activity(Activity{ActivityKind::Removed, "c", "/Z/c", 7});
    sink.progress(Progress{"d", Direction::Up, 10, 100});
    sink.activity(Activity{ActivityKind::Pushed, "e", "/Z/e", 7});
    EXPECT_TRUE(emitter->events().empty()) << "handed over before its time";

    sink.flush();
    // The expected list shows that a held progress is dropped once a later record for the same
    // name arrives. All three of a's updates and b's single one vanish, while d's survives because
    // the next record concerns e. Identical activities are both kept.
    EXPECT_EQ(emitter->events(),
              (std::vector<std::string>{
                  activity_event("downloaded", "a"), activity_event("downloaded", "b"),
                  activity_event("removed", "c"), activity_event("removed", "c"),
                  // the last progress stays, before the activity that followed it
                  progress_event("d", 10, 100, "up"), activity_event("pushed", "e")}));
}

TEST(PacedEvents, BatchesKeepTheirOrderAndAreFoldedEachOnItsOwn) {
    auto emitter = std::make_shared<SharedEmitter>();
    {
        PacedEvents sink(emitter, kNever);
        sink.progress(Progress{"a", Direction::Down, 1, 2});
        sink.flush();
        sink.flush();  // nothing held: nothing sent
        // a progress already handed over is never taken back by a later one,
        // while one still held is
        sink.progress(Progress{"a", Direction::Down, 2, 2});
        sink.activity(Activity{ActivityKind::Downloaded, "a", "/Z/a", 7});
        sink.progress(Progress{"b", Direction::Down, 3, 3});
        // the end of the sink hands over what it still holds
    }
    // The first flush sent a's 1/2 progress and the empty second flush added nothing. The sink's
    // end then delivered the activity and b's progress, while a's held 2/2 progress was dropped by
    // the activity that followed it.
    EXPECT_EQ(emitter->events(), (std::vector<std::string>{progress_event("a", 1, 2),
                                                           activity_event("downloaded", "a"),
                                                           progress_event("b", 3, 3)}));
}

TEST(PacedEvents, HandsOverOnItsOwnOnceTheIntervalHasPassed) {
    auto emitter = std::make_shared<SharedEmitter>();
    // With a one-millisecond interval and no flush calls, only the sink's own pacing can deliver
    // these, so each wait_for proves a timed hand-over and the final list checks order across
    // batches.
    PacedEvents sink(emitter, std::chrono::milliseconds(1));
    sink.activity(Activity{ActivityKind::Folder, "f", "/Z/f", 7});
    ASSERT_TRUE(emitter->wait_for(1));
    sink.progress(Progress{"g", Direction::Down, 4, 4});
    ASSERT_TRUE(emitter->wait_for(2));
    EXPECT_EQ(emitter->events(),
              (std::vector<std::string>{activity_event("folder", "f"), progress_event("g", 4, 4)}));
}

TEST(PacedEvents, ARefusedRecordCostsOnlyItself) {
    auto emitter = std::make_shared<SharedEmitter>();
    PacedEvents sink(emitter, kNever);
    emitter->fail = true;
    // The refused activity is not retried. Only the later one reaches the emitter after the
    // failure is cleared.
    sink.activity(Activity{ActivityKind::Moved, "b", "/Z/b", 7});
    EXPECT_NO_THROW(sink.flush());
    emitter->fail = false;
    sink.activity(Activity{ActivityKind::Moved, "c", "/Z/c", 7});
    sink.flush();
    EXPECT_EQ(emitter->events(), (std::vector<std::string>{activity_event("moved", "c")}));
    // A null emitter must not make flush throw while a record is held.
    PacedEvents without(nullptr, kNever);
    without.activity(Activity{});
    EXPECT_NO_THROW(without.flush());
}

}  // namespace
}  // namespace vantorel::sync
