/*
 * Checks FolderWatcher against a real temporary tree. It watches a root folder and every folder
 * under it, and passes each change or error to a handler as a WatchResult holding either an
 * FsEvent or an FsError. Results arrive on the watcher's own thread, so a Recorder stores them
 * under a mutex and lets the test thread block on a condition variable until an expected event
 * shows up. To prove that something was not reported, a test writes a marker file last with flush
 * and then inspects everything recorded. Creation, data, metadata and name changes, moved or
 * replaced folders, start-up failures, the watch limit and thread lifetime are covered.
 */
#include "sync/watcher.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the watcher delivers and lets a test wait, with a bound, for
// the result it expects.
class Recorder {
  public:
    // The handler captures this, so the Recorder must outlive any watcher using it. Each result is
    // stored under the lock and all waiters are woken.
    WatchHandler handler() {
        return [this](const WatchResult& result) {
            std::lock_guard guard(mutex_);
            results_.push_back(result);
            changed_.notify_all();
        };
    }

    // Waits up to five seconds for an event of that kind on that path.
    bool wait_for(EventKind kind, ModifyKind modify, const fs::path& path) {
        std::unique_lock guard(mutex_);
        // The predicate is checked before waiting and after each wake-up. An event that arrived
        // before the call counts at once, and a spurious wake-up just rechecks.
        return changed_.wait_for(guard, 5s, [&] { return has_locked(kind, modify, path); });
    }

    bool has(EventKind kind, ModifyKind modify, const fs::path& path) {
        std::lock_guard guard(mutex_);
        return has_locked(kind, modify, path);
    }

    std::vector<FsEvent> events() {
        std::lock_guard guard(mutex_);
        std::vector<FsEvent> out;
        for (const auto& r : results_) {
            if (const auto* e = std::get_if<FsEvent>(&r)) {
                out.push_back(*e);
            }
        }
        return out;
    }

    std::vector<FsError> errors() {
        std::lock_guard guard(mutex_);
        std::vector<FsError> out;
        for (const auto& r : results_) {
            if (const auto* e = std::get_if<FsError>(&r)) {
                out.push_back(*e);
            }
        }
        return out;
    }

  private:
    // Must be called with mutex_ held. ModifyKind is compared only for Modify events, so other
    // kinds match on kind and path alone, with ModifyKind::Any passed. A match on any of an
    // event's paths counts, so a rename is found by its old or its new path.
    bool has_locked(EventKind kind, ModifyKind modify, const fs::path& path) const {
        for (const auto& r : results_) {
            const auto* e = std::get_if<FsEvent>(&r);
            if (e == nullptr || e->kind != kind) {
                continue;
            }
            if (kind == EventKind::Modify && e->modify != modify) {
                continue;
            }
            for (const auto& p : e->paths) {
                if (p == path) {
                    return true;
                }
            }
        }
        return false;
    }

    // Guards results_ and is taken by every public member.
    std::mutex mutex_;
    // Notified on each new result.
    std::condition_variable changed_;
    // Every result in arrival order, with events and errors mixed.
    std::vector<WatchResult> results_;
};

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Records a test failure with the error's message and returns nullptr when the watcher cannot
// start; callers assert on that.
std::unique_ptr<FolderWatcher> watch(const fs::path& root, Recorder& recorder) {
    auto watcher = FolderWatcher::start(root, recorder.handler());
    EXPECT_TRUE(watcher.has_value()) << (watcher ? "" : watcher.error().message());
    return watcher ? std::move(*watcher) : nullptr;
}

// A marker written last: once its event has arrived, every earlier change has
// been delivered too (inotify keeps the order of one queue).
void flush(const fs::path& root, Recorder& recorder) {
    // The counter gives each marker a new name across all tests in the process, so a marker's
    // Create event is never one left over from an earlier flush.
    static int count = 0;
    const auto marker = root / ("marker-" + std::to_string(++count));
    write_file(marker, "x");
    ASSERT_TRUE(recorder.wait_for(EventKind::Create, ModifyKind::Any, marker));
}

// The file sits four folders deep in a tree made before start, so the whole existing tree must be
// watched from the start.
TEST(FolderWatcher, ReportsCreateModifyRenameDeleteDeepInsideTheTree) {
    test::TempDir dir;
    const auto deep = dir.path() / "a" / "b" / "c" / "d";
    fs::create_directories(deep);
    Recorder recorder;
    auto watcher = watch(dir.path(), recorder);
    ASSERT_NE(watcher, nullptr);

    const auto file = deep / "notes.txt";
    write_file(file, "one");
    // Writing a new file gives a Create and then a data Modify.
    EXPECT_TRUE(recorder.wait_for(EventKind::Create, ModifyKind::Any, file));
    EXPECT_TRUE(recorder.wait_for(EventKind::Modify, ModifyKind::Data, file));

    const auto renamed = deep / "renamed.txt";
    fs::rename(file, renamed);
    // A rename is reported as a Name change on both the old and the new path.
    EXPECT_TRUE(recorder.wait_for(EventKind::Modify, ModifyKind::Name, file));
    EXPECT_TRUE(recorder.wait_for(EventKind::Modify, ModifyKind::Name, renamed));

    fs::remove(renamed);
    EXPECT_TRUE(recorder.wait_for(EventKind::Remove, ModifyKind::Any, renamed));
}

TEST(FolderWatcher, WatchesNewSubFoldersAndWhatIsCreatedInThemAtOnce) {
    test::TempDir dir;
    Recorder recorder;
    auto watcher = watch(dir.path(), recorder);
    ASSERT_NE(watcher, nullptr);

    // The file follows the folders without a pause, before the watcher can
    // have added them: it must be reported all the same.
    const auto inner = dir.path() / "new" / "inner" / "deeper";
    fs::create_directories(inner);
    const auto quick = inner / "quick.txt";
    write_file(quick, "fast");
    // Both the first new folder and the file in the deepest one must be reported, even though the
    // file may be written before its folder is watched.
    EXPECT_TRUE(recorder.wait_for(EventKind::Create, ModifyKind::Any, dir.path() / "new"));
    EXPECT_TRUE(recorder.wait_for(EventKind::Create, ModifyKind::Any, quick));

    // Once added, later changes inside are seen as well.
    flush(dir.path(), recorder);
    const auto later = inner / "later.txt";
    write_file(later, "slow");
    EXPECT_TRUE(recorder.wait_for(EventKind::Create, ModifyKind::Any, later));
}

TEST(FolderWatcher, MetadataOnlyChangeIsReportedAsMetadataAlone) {
    test::TempDir dir;
    const auto file = dir.path() / "f.txt";
    write_file(file, "x");
    Recorder recorder;
    auto watcher = watch(dir.path(), recorder);
    ASSERT_NE(watcher, nullptr);

    // Changing only the mode must give a Metadata change and nothing else for the file. After
    // flush, every event about the file is checked.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(recorder.wait_for(EventKind::Modify, ModifyKind::Metadata, file));
    flush(dir.path(), recorder);
    for (const auto& e : recorder.events()) {
        if (!e.paths.empty() && e.paths.front() == file) {
            EXPECT_EQ(e.kind, EventKind::Modify);
            EXPECT_EQ(e.modify, ModifyKind::Metadata);
        }
    }
}

// After the rename, the subfolder's watch must report paths under the new name and never under the
// old one.
TEST(FolderWatcher, FolderRenamedInsideTheTreeIsFollowedUnderItsNewName) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "old" / "sub");
    Recorder recorder;
    auto watcher = watch(dir.path(), recorder);
    ASSERT_NE(watcher, nullptr);

    fs::rename(dir.path() / "old", dir.path() / "new");
    ASSERT_TRUE(recorder.wait_for(EventKind::Modify, ModifyKind::Name, dir.path() / "new"));
    const auto file = dir.path() / "new" / "sub" / "after.txt";
    write_file(file, "x");
    EXPECT_TRUE(recorder.wait_for(EventKind::Create, ModifyKind::Any, file));
    EXPECT_FALSE(
        recorder.has(EventKind::Create, ModifyKind::Any, dir.path() / "old" / "sub" / "after.txt"));
}

TEST(FolderWatcher, FolderMovedOutOfTheTreeIsNoLongerWatched) {
    test::TempDir dir;
    test::TempDir outside;
    // The root sits one level down so that outside is a separate tree. After the move, writes in
    // the departed folder must bring no event, which is checked after flush.
    const auto root = dir.path() / "root";
    fs::create_directories(root / "leaving");
    Recorder recorder;
    auto watcher = watch(root, recorder);
    ASSERT_NE(watcher, nullptr);

    fs::rename(root / "leaving", outside.path() / "left");
    ASSERT_TRUE(recorder.wait_for(EventKind::Modify, ModifyKind::Name, root / "leaving"));
    write_file(outside.path() / "left" / "elsewhere.txt", "x");
    flush(root, recorder);
    for (const auto& e : recorder.events()) {
        for (const auto& p : e.paths) {
            EXPECT_NE(p.filename(), "elsewhere.txt") << p;
        }
    }
}

// Removing the watched root itself gives a Name change on the root's path, the same as a move
// away.
TEST(FolderWatcher, RootRemovedIsARenameOfTheRoot) {
    test::TempDir dir;
    const auto root = dir.path() / "root";
    fs::create_directories(root);
    Recorder recorder;
    auto watcher = watch(root, recorder);
    ASSERT_NE(watcher, nullptr);

    fs::remove(root);
    EXPECT_TRUE(recorder.wait_for(EventKind::Modify, ModifyKind::Name, root));
}

// The root's folder replaced in each way a user or the system does it: the
// folder that stands at the path afterwards is watched, to any depth, and the
// old one no longer is.
TEST(FolderWatcher, ARootReplacedIsWatchedAgainAtItsPath) {
    struct Way {
        const char* name;
        bool old_kept;  // the old folder still exists elsewhere
        // Carries out the replacement. Some ways wait for the watcher to see the root go before
        // making the new folder.
        std::function<void(const fs::path& root, const fs::path& away, Recorder&)> replace;
    };
    const Way ways[] = {
        {"moved away, a new folder made at once", true,
         [](const fs::path& root, const fs::path& away, Recorder&) {
             fs::rename(root, away);
             fs::create_directory(root);
         }},
        {"moved away, a new folder made later", true,
         [](const fs::path& root, const fs::path& away, Recorder& recorder) {
             fs::rename(root, away);
             // Waiting here makes the watcher handle the root's disappearance before a new folder
             // appears, unlike the first way, where both happen back to back.
             ASSERT_TRUE(recorder.wait_for(EventKind::Modify, ModifyKind::Name, root));
             fs::create_directory(root);
         }},
        {"deleted, a new folder made later", false,
         [](const fs::path& root, const fs::path&, Recorder& recorder) {
             fs::remove_all(root);
             ASSERT_TRUE(recorder.wait_for(EventKind::Modify, ModifyKind::Name, root));
             fs::create_directory(root);
         }},
        {"a new folder renamed into its place", true,
         [](const fs::path& root, const fs::path& away, Recorder&) {
             // The fresh folder already has content, created before it becomes the root.
             const fs::path fresh = root.parent_path() / "fresh";
             fs::create_directories(fresh / "came-with-it");
             fs::rename(root, away);
             fs::rename(fresh, root);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        test::TempDir dir;
        const auto root = dir.path() / "root";
        const auto away = dir.path() / "away";
        fs::create_directories(root / "sub");
        Recorder recorder;
        auto watcher = watch(root, recorder);
        ASSERT_NE(watcher, nullptr);

        way.replace(root, away, recorder);
        // Events of the old folder may come in up to here: only what follows counts.
        const auto before = recorder.events().size();
        write_file(root / "new.txt", "x");
        EXPECT_TRUE(recorder.wait_for(EventKind::Create, ModifyKind::Any, root / "new.txt"));
        fs::create_directories(root / "deeper" / "still");
        EXPECT_TRUE(
            recorder.wait_for(EventKind::Create, ModifyKind::Any, root / "deeper" / "still"));
        write_file(root / "deeper" / "still" / "x.txt", "x");
        EXPECT_TRUE(recorder.wait_for(EventKind::Create, ModifyKind::Any,
                                      root / "deeper" / "still" / "x.txt"));
        // Writes into the old folder, including its subfolder, can be checked for staying
        // unreported only when that folder still exists.
        if (way.old_kept) {
            write_file(away / "old.txt", "x");
            write_file(away / "sub" / "old.txt", "x");
        }
        flush(root, recorder);
        const auto events = recorder.events();
        for (std::size_t i = before; i < events.size(); ++i) {
            for (const auto& p : events[i].paths) {
                EXPECT_NE(p.filename(), "old.txt") << p;
            }
        }
    }
}

TEST(FolderWatcher, MissingOrNonFolderRootCannotBeWatched) {
    test::TempDir dir;
    Recorder recorder;
    auto missing = FolderWatcher::start(dir.path() / "absent", recorder.handler());
    ASSERT_FALSE(missing.has_value());
    // The error kind is Other, and the text is a plain system message for each case.
    EXPECT_EQ(missing.error().kind(), error::ErrorKind::Other);
    EXPECT_EQ(missing.error().text(), "No such file or directory");

    write_file(dir.path() / "file", "x");
    auto file = FolderWatcher::start(dir.path() / "file", recorder.handler());
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().text(), "Not a directory");
}

// Five subfolders plus the root need six watches, so a limit of 6 starts and a limit of 5 fails
// with the inotify limit message.
TEST(FolderWatcher, TreeLargerThanTheWatchLimitFailsToStart) {
    test::TempDir dir;
    for (int i = 0; i < 5; ++i) {
        fs::create_directories(dir.path() / ("d" + std::to_string(i)));
    }
    Recorder recorder;
    auto fits = FolderWatcher::start(dir.path(), recorder.handler(), {.max_watches = 6});
    EXPECT_TRUE(fits.has_value());
    auto too_many = FolderWatcher::start(dir.path(), recorder.handler(), {.max_watches = 5});
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().text(),
              "limite des surveillances inotify atteinte (fs.inotify.max_user_watches)");
}

TEST(FolderWatcher, NewFolderBeyondTheLimitIsReportedAsAnErrorAndWatchingGoesOn) {
    test::TempDir dir;
    Recorder recorder;
    // With room for the root only, a new subfolder is still reported as created. Adding its watch
    // fails, which gives exactly one FsError naming that folder while the watcher keeps running.
    auto started = FolderWatcher::start(dir.path(), recorder.handler(), {.max_watches = 1});
    ASSERT_TRUE(started.has_value());
    fs::create_directories(dir.path() / "extra");
    EXPECT_TRUE(recorder.wait_for(EventKind::Create, ModifyKind::Any, dir.path() / "extra"));
    flush(dir.path(), recorder);
    auto errors = recorder.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].paths, std::vector<fs::path>{dir.path() / "extra"});
}

// Each entry of /proc/self/task is one thread of this process, so this counts the threads running
// now.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// token is shared with the handler, so its use count shows whether the watcher still holds the
// handler: 2 while it runs and 1 once the watcher is destroyed. The thread count rises by one
// while the watcher lives.
TEST(FolderWatcher, DroppingTheWatcherEndsItsThreadAndReleasesItsHandler) {
    test::TempDir dir;
    const auto before = thread_count();
    auto token = std::make_shared<int>(0);
    {
        auto watcher = FolderWatcher::start(dir.path(), [token](const WatchResult&) { ++*token; });
        ASSERT_TRUE(watcher.has_value());
        EXPECT_EQ(thread_count(), before + 1);
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace vantorel::sync
