/*
 * Tests AppState through AppFixture: the values it starts with, that settings() returns copies,
 * that an exception thrown inside a slot's with() leaves the settings lock refusing every later
 * use, and that with_settings_and_db() applies changes to the settings and the record in one call.
 */
#include "app/app_state.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace vantorel::app {
namespace {

using test::AppFixture;

// With no account connected, client() fails with the code "not_connected" and a user-facing
// message, while every other slot holds its default value and both flags are false.
TEST(AppState, StartsDisconnectedDisabledWithoutWatcherAndFlagsDown) {
    auto settings = config::Settings::defaults();
    settings.username = "marie@example.org";
    AppFixture fixture(settings);
    AppState& state = fixture.state();

    EXPECT_EQ(state.settings().value(), settings);
    auto client = state.client();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().code(), "not_connected");
    EXPECT_EQ(client.error().message(), "Aucun compte connecté.");
    EXPECT_EQ(state.status_slot().copy().value(), sync::SyncStatus{});
    EXPECT_EQ(state.watcher_slot().with([](auto& w) { return w == nullptr; }).value(), true);
    EXPECT_EQ(state.failure_notice_slot().copy().value(), sync::FailureNotice{});
    EXPECT_FALSE(state.sync_running().load());
    EXPECT_FALSE(state.sync_requested().load());
}

// Changing the returned Settings must not reach the stored one.
TEST(AppState, SettingsCopyIsIndependentOfTheStoredValue) {
    AppFixture fixture;
    auto copy = fixture.state().settings().value();
    copy.device_name = "autre";
    EXPECT_NE(fixture.state().settings().value().device_name, "autre");
}

// After the throwing callback, settings() reports "state lock poisoned", and
// with_settings_and_db() fails as well without ever running its callback.
TEST(AppState, BrokenLockStopsEveryLaterUse) {
    AppFixture fixture;
    AppState& state = fixture.state();
    EXPECT_THROW((void)state.settings_slot().with([](config::Settings&) -> int {
        throw std::runtime_error("holder ended abnormally");
    }),
                 std::runtime_error);
    auto settings = state.settings();
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().message(), "state lock poisoned");
    bool ran = false;
    auto nested = state.with_settings_and_db([&](config::Settings&, state::StateDb&) -> Status {
        ran = true;
        return {};
    });
    EXPECT_FALSE(nested.has_value());
    EXPECT_FALSE(ran);
}

// Inside one callback the zone is changed and the record cleared; afterwards settings() reads the
// new zone and the row upserted beforehand is gone.
TEST(AppState, SettingsAndRecordNestInThatOrder) {
    AppFixture fixture;
    AppState& state = fixture.state();
    ASSERT_TRUE(state.db()->upsert({"/Mon Drive/a", false, 1, 2, 3, 4}));
    auto changed = state.with_settings_and_db([](config::Settings& s, state::StateDb& db) {
        s.sync_zone = "/Autre";
        return db.clear();
    });
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(state.settings().value().sync_zone, "/Autre");
    EXPECT_TRUE(state.db()->load_all().value().empty());
}

}  // namespace
}  // namespace vantorel::app
