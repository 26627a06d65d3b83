#include "instance/instance.hpp"

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::instance {
namespace {

TEST(LockFile, OnlyOneOpenHoldsItUntilItGoes) {
    test::TempDir dir;
    const auto path = dir.path() / "nested" / "copy.lock";
    auto first = LockFile::try_take(path);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_NE(*first, nullptr);
    // Locks belong to each open of the file: a second open is refused even here.
    auto second = LockFile::try_take(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, nullptr);
    first->reset();
    auto third = LockFile::try_take(path);
    ASSERT_TRUE(third.has_value());
    EXPECT_NE(*third, nullptr);
}

TEST(LockFile, AFolderThatCannotBeMadeIsAnError) {
    test::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    auto taken = LockFile::try_take(dir.path() / "file" / "copy.lock");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind(), error::ErrorKind::Other);
    EXPECT_NE(taken.error().message().find("file"), std::string::npos) << taken.error().message();
}

// The later copy, run as a process of its own (the bus connection and the name
// belong to a process): its outcome as the exit status.
TEST(LaterCopy, DISABLED_Claims) {
    const char* id = std::getenv("VANTOREL_INSTANCE_ID");
    const char* lock = std::getenv("VANTOREL_INSTANCE_LOCK");
    ASSERT_NE(id, nullptr);
    ASSERT_NE(lock, nullptr);
    auto claimed = claim(id, lock);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    std::exit(10 + static_cast<int>(claimed->outcome));
}

// A copy that replaces itself by a new start of the program, as a restart
// after an update does: the new image must find neither the name nor the lock
// still held by its former self.
TEST(LaterCopy, DISABLED_RestartsItself) {
    const char* id = std::getenv("VANTOREL_INSTANCE_ID");
    const char* lock = std::getenv("VANTOREL_INSTANCE_LOCK");
    ASSERT_NE(id, nullptr);
    ASSERT_NE(lock, nullptr);
    auto claimed = claim(id, lock);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    if (std::getenv("VANTOREL_INSTANCE_RESTARTED") != nullptr) {
        std::exit(10 + static_cast<int>(claimed->outcome));
    }
    ASSERT_EQ(claimed->outcome, Outcome::First);
    ::setenv("VANTOREL_INSTANCE_RESTARTED", "1", 1);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    char also[] = "--gtest_also_run_disabled_tests";
    char filter[] = "--gtest_filter=LaterCopy.DISABLED_RestartsItself";
    char* argv[] = {self, also, filter, nullptr};
    ::execv("/proc/self/exe", argv);
    FAIL() << "execv";
}

int run_later_copy(const std::string& id, const std::filesystem::path& lock,
                   const std::string& extra_env = "",
                   const std::string& test = "LaterCopy.DISABLED_Claims") {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return -1;
    }
    self[n] = '\0';
    const std::string command = "env " + extra_env + " VANTOREL_INSTANCE_ID=" + id +
                                " VANTOREL_INSTANCE_LOCK='" + lock.string() + "' '" + self +
                                "' --gtest_also_run_disabled_tests "
                                "--gtest_filter=" +
                                test + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the later copy on a thread while this one serves the bus, as the first
// copy's main loop does.
int later_copy_while_serving(const std::string& id, const std::filesystem::path& lock,
                             const std::string& extra_env = "") {
    auto later =
        std::async(std::launch::async, [&] { return run_later_copy(id, lock, extra_env); });
    while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A handover answered just before the copy ended is still to be delivered.
    for (int i = 0; i < 20; ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    return later.get();
}

std::string test_identifier() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return "com.vantorel.drive.test.p" + std::to_string(::getpid()) + "." + test->name();
}

TEST(RunningCopy, ALaterCopyHandsOverAndTheFirstIsShown) {
    VANTOREL_NEEDS_DESKTOP_SESSION("the running copies meet on its session bus");
    test::TempDir dir;
    const auto lock = dir.path() / "copy.lock";
    auto first = claim(test_identifier(), lock);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(first->outcome, Outcome::First);
    std::atomic<int> shown{0};
    first->copy->on_handover([&] { ++shown; });

    EXPECT_EQ(later_copy_while_serving(test_identifier(), lock),
              10 + static_cast<int>(Outcome::HandedOver));
    EXPECT_EQ(shown.load(), 1);
    EXPECT_EQ(later_copy_while_serving(test_identifier(), lock),
              10 + static_cast<int>(Outcome::HandedOver));
    EXPECT_EQ(shown.load(), 2);
}

TEST(RunningCopy, AFirstCopyTooBusyToAnswerIsAskedOnceAndTheLaterCopyEnds) {
    VANTOREL_NEEDS_DESKTOP_SESSION("the running copies meet on its session bus");
    test::TempDir dir;
    const auto lock = dir.path() / "copy.lock";
    auto first = claim(test_identifier(), lock);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(first->outcome, Outcome::First);
    std::atomic<int> shown{0};
    first->copy->on_handover([&] { ++shown; });

    // This thread's main loop is held up while the later copy runs: the first
    // copy cannot answer its request.
    EXPECT_EQ(run_later_copy(test_identifier(), lock),
              10 + static_cast<int>(Outcome::AlreadyRunning));

    // Once the loop runs again, the request that went unanswered shows the
    // window, once: the later copy did not ask again and again.
    for (int i = 0; i < 3000 && shown.load() == 0; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr);
    // A round trip through the bus: every request the later copy sent before it
    // ended has reached this process by its answer.
    GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(id, nullptr);
    g_variant_unref(id);
    g_object_unref(bus);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(shown.load(), 1);
}

TEST(RunningCopy, WithoutABusTheLockFileStopsALaterCopy) {
    VANTOREL_NEEDS_DESKTOP_SESSION("the running copies meet on its session bus");
    test::TempDir dir;
    const auto lock = dir.path() / "copy.lock";
    auto first = claim(test_identifier(), lock);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(first->outcome, Outcome::First);
    std::atomic<int> shown{0};
    first->copy->on_handover([&] { ++shown; });
    const std::string no_bus =
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "none").string();
    EXPECT_EQ(later_copy_while_serving(test_identifier(), lock, no_bus),
              10 + static_cast<int>(Outcome::AlreadyRunning));
    EXPECT_EQ(shown.load(), 0);

    // Once the first copy is gone, a start without a bus is the running copy.
    first->copy.reset();
    EXPECT_EQ(run_later_copy(test_identifier(), lock, no_bus),
              10 + static_cast<int>(Outcome::First));
}

TEST(RunningCopy, ARestartedCopyIsTheRunningCopyAgain) {
    VANTOREL_NEEDS_DESKTOP_SESSION("the running copies meet on its session bus");
    test::TempDir dir;
    EXPECT_EQ(run_later_copy(test_identifier(), dir.path() / "copy.lock", "",
                             "LaterCopy.DISABLED_RestartsItself"),
              10 + static_cast<int>(Outcome::First));
}

}  // namespace
}  // namespace vantorel::instance
