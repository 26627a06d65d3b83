#include "app/scheduler.hpp"

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "app/watcher_state.hpp"
#include "runtime/runtime.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "webdav/client.hpp"

namespace vantorel::app {
namespace {

using sync::SyncPhase;
using sync::SyncStatus;
using test::AppFixture;

// Runs the scheduler with no time passing: each tick it arms is counted by
// `sleep`, which answers whether the program goes on, and each run it spawns
// runs at once on this thread.
void drive(const AppHandle& app, const std::function<bool(std::chrono::seconds)>& sleep) {
    std::deque<std::pair<std::chrono::seconds, std::function<void(bool)>>> armed;
    run_scheduler(
        app,
        [&](std::chrono::seconds delay, std::function<void(bool)> then) {
            armed.emplace_back(delay, std::move(then));
        },
        [](std::function<void()> job) { job(); });
    while (!armed.empty()) {
        auto [delay, then] = std::move(armed.front());
        armed.pop_front();
        then(sleep(delay));
        EXPECT_LE(armed.size(), 1u) << "one tick pending at a time";
    }
}

// Drives the scheduler with a scripted sleep: no time passes, each sleep is
// counted, and `during` runs inside the sleep of that number (1 = first).
// Every "sync:status" records how many sleeps had ended when it was sent.
struct Script {
    Script(AppFixture& f, int l) : fixture(f), limit(l) {}

    AppFixture& fixture;
    int limit;
    std::function<void(int)> during = [](int) {};
    int sleeps = 0;
    std::vector<int> runs;

    void run() {
        fixture.timeline().on_event = [this](const test::Sent& sent) {
            if (sent.name == "sync:status") {
                runs.push_back(sleeps);
            }
        };
        drive(fixture.app(), [this](std::chrono::seconds tick) {
            EXPECT_EQ(tick, std::chrono::seconds(2));
            ++sleeps;
            during(sleeps);
            return sleeps < limit;
        });
    }
};

TEST(Scheduler, RunsAtOnceOnStart) {
    AppFixture fixture;
    Script script{fixture, 1};
    script.run();
    EXPECT_EQ(script.runs, std::vector<int>{0});
    EXPECT_EQ(fixture.timeline().phases(), std::vector<std::string>{"disabled"});
}

TEST(Scheduler, WithoutChangesRunsAfterThirtyTicksOfSleep) {
    AppFixture fixture;
    Script script{fixture, 95};
    script.run();
    EXPECT_EQ(script.runs, (std::vector<int>{0, 30, 60, 90}));
}

TEST(Scheduler, FlaggedChangeIsTakenAtTheNextTickAndRestartsThePeriod) {
    AppFixture fixture;
    Script script{fixture, 45};
    script.during = [&](int sleep) {
        if (sleep == 5) {
            // Several changes between two ticks make one run.
            fixture.state().sync_requested().exchange(true);
            fixture.state().sync_requested().exchange(true);
        }
    };
    script.run();
    EXPECT_EQ(script.runs, (std::vector<int>{0, 5, 35}));
    EXPECT_FALSE(fixture.state().sync_requested().load());
}

TEST(Scheduler, ChangeSeenDuringARunIsTakenAtTheFirstTickAfterIt) {
    // The flag is raised from inside the first run, as the watcher does when
    // a pass changes local files.
    AppFixture second;
    std::vector<int> runs;
    int sleeps = 0;
    second.timeline().on_event = [&](const test::Sent& sent) {
        if (sent.name != "sync:status") {
            return;
        }
        runs.push_back(sleeps);
        if (runs.size() == 1) {
            second.state().sync_requested().exchange(true);
        }
    };
    drive(second.app(), [&](std::chrono::seconds) { return ++sleeps < 40; });
    EXPECT_EQ(runs, (std::vector<int>{0, 1, 31}));
}

TEST(Scheduler, DisabledStatusKeepsTheStoredLastSync) {
    AppFixture fixture;
    ASSERT_TRUE(fixture.state().status_slot().with([](SyncStatus& s) {
        s = {SyncPhase::Error, "échec", 1234};
    }));
    Script script{fixture, 1};
    script.run();
    auto statuses = fixture.timeline().payloads("sync:status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].dump(), R"({"phase":"disabled","message":null,"lastSync":1234})");
    EXPECT_EQ(current_status(fixture.state()).value(),
              (SyncStatus{SyncPhase::Disabled, std::nullopt, 1234}));
}

TEST(Scheduler, TickWhileACommandsRunHoldsThePassStillRestartsThePeriod) {
    // A client on which nothing answers: every run that gets to a pass fails
    // quickly and publishes "syncing" then "error".
    auto settings = config::Settings::defaults();
    settings.sync_root = "/tmp";
    settings.sync_zone = "/Mon Drive";
    AppFixture fixture(settings);
    auto client = webdav::WebDavClient::create("http://127.0.0.1:9", "alice", "jeton");
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(fixture.state().client_slot().with([&](auto& slot) { slot = *client; }));

    Script script(fixture, 40);
    script.during = [&](int sleep) {
        if (sleep == 5) {
            fixture.state().sync_requested().exchange(true);
            fixture.state().sync_running().store(true);  // a sync_now in progress
        }
        if (sleep == 6) {
            fixture.state().sync_running().store(false);
        }
    };
    script.run();
    // Two statuses per pass; the tick after sleep 5 ran into the other run
    // and published nothing, yet the period counts from there.
    EXPECT_EQ(script.runs, (std::vector<int>{0, 0, 35, 35}));
    EXPECT_EQ(fixture.timeline().phases(),
              (std::vector<std::string>{"syncing", "error", "syncing", "error"}));
}

TEST(Scheduler, ChangeUnderTheSyncRootLeadsToARunAtTheNextTick) {
    test::TempDir root;
    auto settings = config::Settings::defaults();
    settings.sync_root = root.path();
    AppFixture fixture(settings);
    restart_watcher(fixture.app());

    Script script(fixture, 10);
    script.during = [&](int sleep) {
        if (sleep != 3) {
            return;
        }
        // Written beside the root and moved in: one event. Written in place, its creation
        // and its write are separate events, and one that comes after this tick's run has
        // taken the flag rightly asks for another run.
        test::TempDir beside;
        std::ofstream(beside.path() / "nouveau.txt") << "x";
        std::filesystem::rename(beside.path() / "nouveau.txt", root.path() / "nouveau.txt");
        // The watcher's thread sets the flag; wait for it within the sleep.
        for (int i = 0; i < 500 && !fixture.state().sync_requested().load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    script.run();
    EXPECT_EQ(script.runs, (std::vector<int>{0, 3}));
}

TEST(Scheduler, HoldsNoThreadBetweenTicks) {
    runtime::Runtime rt({.keep_alive = std::chrono::milliseconds(20)});
    AppFixture fixture;
    auto app = fixture.app();
    app.runtime = &rt;
    start_scheduler(app);
    EXPECT_TRUE(fixture.timeline().wait_until(
        [](const std::vector<test::Sent>& sent) { return !sent.empty(); }));
    // Asleep until its next tick: its run's thread goes idle and ends.
    for (int i = 0; i < 150 && rt.threads() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rt.threads(), 0u);
    rt.shutdown();
}

TEST(Scheduler, StartedOnTheRuntimeRunsAtOnceAndEndsWithIt) {
    auto fixture = std::make_unique<AppFixture>();
    start_scheduler(fixture->app());
    EXPECT_TRUE(fixture->timeline().wait_until(
        [](const std::vector<test::Sent>& sent) { return !sent.empty(); }));
    // The fixture shuts its runtime down: the scheduler's sleep ends and the
    // loop returns, so this does not hang.
    fixture.reset();
}

}  // namespace
}  // namespace vantorel::app
