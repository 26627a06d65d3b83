#include "sync/events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/recording_events.hpp"

namespace vantorel::sync {
namespace {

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
        EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
        EXPECT_EQ(activity_kind_text(kinds[i].first), kinds[i].second);
    }
}

TEST(SyncEvents, ProgressWithoutTotalWritesNull) {
    EXPECT_EQ(to_json(Progress{"a.bin", Direction::Down, 300, std::nullopt}).dump(),
              R"({"name":"a.bin","direction":"down","done":300,"total":null})");
    EXPECT_EQ(to_json(Progress{"a.bin", Direction::Up, 0, 0}).dump(),
              R"({"name":"a.bin","direction":"up","done":0,"total":0})");
}

TEST(SyncEvents, ReportActivityNamesTheLastSegment) {
    test::RecordingEvents events;
    const auto before = now_secs();
    report_activity(events, ActivityKind::Downloaded, "/Mon Drive/a/b.txt");
    report_activity(events, ActivityKind::Folder, "plain");
    report_activity(events, ActivityKind::Pushed, "/Mon Drive/dir/");
    const auto after = now_secs();
    const auto got = events.activities();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, ActivityKind::Downloaded);
    EXPECT_EQ(got[0].name, "b.txt");
    EXPECT_EQ(got[0].path, "/Mon Drive/a/b.txt");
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

    emitter->fail = true;
    EXPECT_NO_THROW(sink.activity(Activity{ActivityKind::Moved, "b", "/Z/b", 7}));
    EXPECT_NO_THROW(sink.progress(Progress{"b", Direction::Up, 5, 10}));
    EmitterEvents without(nullptr);
    EXPECT_NO_THROW(without.activity(Activity{}));
}

}  // namespace
}  // namespace vantorel::sync
