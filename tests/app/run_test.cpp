/*
 * Checks that run_sync publishes only a "disabled" phase when a sync cannot start, for lack of a
 * client or of a root and zone. It also checks that such a run leaves the running flag and the
 * failure notice as they were.
 */
#include "app/run.hpp"

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace vantorel::app {
namespace {

using sync::FailureNotice;
using test::AppFixture;

// Default settings with a root and a zone set, so that in the first test the only thing missing is
// a client.
config::Settings with_folders(const std::filesystem::path& root) {
    auto settings = config::Settings::defaults();
    settings.sync_root = root;
    settings.sync_zone = "/Mon Drive";
    return settings;
}

TEST(RunSync, WithoutClientPublishesDisabledEvenWhileAnotherRunHoldsThePass) {
    AppFixture fixture(with_folders("/nulle/part"));
    // Another run's claim on the pass is simulated here. The disabled answer is still published,
    // and the flag it set survives.
    fixture.state().sync_running().store(true);
    run_sync(fixture.app());
    EXPECT_EQ(fixture.timeline().phases(), std::vector<std::string>{"disabled"});
    // The other run's claim is left alone.
    EXPECT_TRUE(fixture.state().sync_running().load());
}

TEST(RunSync, WithoutRootOrZonePublishesDisabled) {
    AppFixture fixture;
    run_sync(fixture.app());
    EXPECT_EQ(fixture.timeline().phases(), std::vector<std::string>{"disabled"});
    EXPECT_FALSE(fixture.state().sync_running().load());
    EXPECT_EQ(fixture.state().failure_notice_slot().copy().value(), FailureNotice{});
}

}  // namespace
}  // namespace vantorel::app
