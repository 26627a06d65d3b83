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
#include <regex>
#include <string>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A program of the session whose standard output the test reads; ended, by its
// pid, when the test is done with it.
class Watcher {
  public:
    explicit Watcher(std::vector<std::string> argv) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> args;
        for (auto& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Watcher() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Reads until the text read so far holds `wanted` (true), or the program
    // ends or stays silent for 30 s (false).
    bool read_until(const std::regex& wanted) {
        while (!std::regex_search(text_, wanted)) {
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, 30000) <= 0) {
                return false;
            }
            std::array<char, 4096> buffer{};
            ssize_t n = ::read(out_, buffer.data(), buffer.size());
            if (n <= 0) {
                return false;
            }
            text_.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& text() const { return text_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

TEST(LibnotifyNotifier, NotificationsCarryTheApplicationsIconAndEntry) {
    VANTOREL_NEEDS_DESKTOP_SESSION("the notification's call is read on its bus");
    Watcher monitor({"dbus-monitor", "--session",
                     "type='method_call',interface='org.freedesktop.Notifications',"
                     "member='Notify'"});
    // The bus tells the monitor it lost its name once it has become a monitor.
    ASSERT_TRUE(monitor.read_until(std::regex("member=NameLost"))) << monitor.text();
    LibnotifyNotifier notifier("Vantorel Drive", 16, "com.vantorel.drive");
    notifier.notify("Conflit — rien n'a été perdu", "corps");
    // Other tests of the session notify on the same bus meanwhile: only the call
    // with this summary counts. Notify(app_name, replaces_id, app_icon, summary,
    // body, actions, hints, timeout) is whole once its timeout's line follows the
    // hints' closing bracket.
    const std::string summary = "string \"Conflit — rien n'a été perdu\"";
    ASSERT_TRUE(monitor.read_until(std::regex(summary + "[^]*?\\]\\s+int32 -?[0-9]+\\n")))
        << monitor.text();
    const std::string& text = monitor.text();
    const std::size_t at = text.find(summary);
    const std::size_t begin = text.rfind("member=Notify", at);
    ASSERT_NE(begin, std::string::npos) << text;
    std::smatch end;
    ASSERT_TRUE(std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), end,
                                  std::regex("\\]\\s+int32 -?[0-9]+\\n")));
    const std::string call(text.begin() + static_cast<std::ptrdiff_t>(begin), end[0].second);
    EXPECT_TRUE(std::regex_search(
        call, std::regex("member=Notify\\s+string \"Vantorel Drive\"\\s+uint32 [0-9]+\\s+"
                         "string \"com\\.vantorel\\.drive\"\\s+" +
                         summary)))
        << call;
    EXPECT_TRUE(std::regex_search(call, std::regex("string \"desktop-entry\"\\s+variant\\s+"
                                                   "string \"com\\.vantorel\\.drive\"")))
        << call;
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
