#include "notify/libnotify_notifier.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/desktop_session.hpp"

namespace vantorel::notify {
namespace {

// Collects the outcomes the worker reports.
struct Outcomes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, bool>> seen;

    void attach(LibnotifyNotifier& notifier) {
        notifier.set_outcome_listener([this](const std::string& title, bool shown) {
            std::lock_guard lock(mutex);
            seen.emplace_back(title, shown);
            changed.notify_all();
        });
    }
    // Waits (generously) for `count` outcomes; a missing one fails the test.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return seen.size() >= count; });
    }
};

std::string run(const char* command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command, "r"), ::pclose);
    if (!pipe) {
        return out;
    }
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) {
        out.append(buffer.data(), n);
    }
    return out;
}

TEST(LibnotifyNotifier, NotificationsReachTheDaemonInOrder) {
    VANTOREL_NEEDS_DESKTOP_SESSION("the notifications are read back from its notification daemon");
    LibnotifyNotifier notifier;
    Outcomes outcomes;
    outcomes.attach(notifier);
    notifier.notify("La synchronisation a repris", "Le drive est de nouveau à jour.");
    notifier.notify("La synchronisation ne passe plus",
                    "Erreur réseau\nVos fichiers restent sur cette machine ; rien n'est perdu.");
    ASSERT_TRUE(outcomes.wait_for(2));
    EXPECT_EQ(outcomes.seen[0], std::make_pair(std::string("La synchronisation a repris"), true));
    EXPECT_EQ(outcomes.seen[1],
              std::make_pair(std::string("La synchronisation ne passe plus"), true));

    // The daemon moves notifications to its history once they are closed.
    std::string history = run("dunstctl close-all && dunstctl history");
    EXPECT_NE(history.find("La synchronisation a repris"), std::string::npos) << history;
    EXPECT_NE(history.find("Le drive est de nouveau à jour."), std::string::npos) << history;
}

TEST(LibnotifyNotifierDeathTest, WithoutADaemonTheFailureIsReportedAndIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantorel-bus", 1);
            Outcomes outcomes;
            {
                LibnotifyNotifier notifier;
                outcomes.attach(notifier);
                notifier.notify("titre", "corps");
                notifier.notify("encore", "corps");
                if (!outcomes.wait_for(2)) {
                    std::_Exit(3);
                }
            }
            bool none_shown = !outcomes.seen[0].second && !outcomes.seen[1].second;
            std::_Exit(none_shown ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LibnotifyNotifier, QueueIsBoundedAndDestructionDropsWhatIsLeft) {
    std::mutex gate;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    auto wait_for = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return seen.size() >= count; });
    };
    {
        LibnotifyNotifier notifier("Vantorel Drive", 2);
        // Declared after the notifier: released before the notifier is joined.
        std::unique_lock hold(gate);
        notifier.set_outcome_listener([&](const std::string& title, bool) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(title);
            }
            changed.notify_all();
            std::lock_guard wait_here(gate);  // the worker stays inside its outcome
        });
        notifier.notify("n0", "");
        ASSERT_TRUE(wait_for(1));
        for (int i = 1; i < 50; ++i) {
            notifier.notify("n" + std::to_string(i), "");
        }
        hold.unlock();
        ASSERT_TRUE(wait_for(3));
    }
    // n0 was being shown, n1 and n2 waited, the 47 others were dropped at once.
    EXPECT_EQ(seen, (std::vector<std::string>{"n0", "n1", "n2"}));
}

}  // namespace
}  // namespace vantorel::notify
