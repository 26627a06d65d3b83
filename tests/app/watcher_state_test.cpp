/*
 * Tests how file-system events reach the sync request flag. on_fs_event is checked directly
 * against a table of event kinds and paths. restart_watcher is checked with real watchers on
 * temporary folders, whose events raise the flag from the watcher's own thread. A tmpfs mounted
 * over the root checks that run_sync replaces a watcher whose folder was hidden. Waits on other
 * threads are bounded polls or condition waits, never a bare sleep.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/run.hpp"
#include "app/watcher_state.hpp"
#include "log/log.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync::EventKind;
using sync::FolderWatcher;
using sync::FsError;
using sync::FsEvent;
using sync::ModifyKind;
using sync::WatchResult;
using test::AppFixture;

TEST(OnFsEvent, SetsTheFlagOnlyForChangesOfItemsWhoseOwnNameCounts) {
    struct Case {
        EventKind kind;
        ModifyKind modify;
        std::vector<fs::path> paths;
        bool flagged;
    };
    // Each row gives an event, its paths and whether the flag must end up raised. The rows show
    // that only create, remove and non-metadata modify events count, and only when at least one
    // path's last component is not an ignored name.
    const Case cases[] = {
        {EventKind::Create, ModifyKind::Any, {"/r/a.txt"}, true},
        {EventKind::Remove, ModifyKind::Any, {"/r/a.txt"}, true},
        {EventKind::Modify, ModifyKind::Data, {"/r/a.txt"}, true},
        {EventKind::Modify, ModifyKind::Name, {"/r/a.txt"}, true},
        {EventKind::Modify, ModifyKind::Any, {"/r/a.txt"}, true},
        {EventKind::Modify, ModifyKind::Other, {"/r/a.txt"}, true},
        {EventKind::Modify, ModifyKind::Metadata, {"/r/a.txt"}, false},
        {EventKind::Any, ModifyKind::Any, {"/r/a.txt"}, false},
        {EventKind::Access, ModifyKind::Any, {"/r/a.txt"}, false},
        {EventKind::Other, ModifyKind::Any, {"/r/a.txt"}, false},
        // Only the last component is tested.
        {EventKind::Create, ModifyKind::Any, {"/r/.DS_Store"}, false},
        {EventKind::Create, ModifyKind::Any, {"/r/rapport.pdf.vantorel-part"}, false},
        {EventKind::Create, ModifyKind::Any, {"/r/~$dossier/budget.xlsx"}, true},
        {EventKind::Create, ModifyKind::Any, {"/r/.DS_Store", "/r/b.txt"}, true},
        {EventKind::Create, ModifyKind::Any, {"/r/.DS_Store", "/r/Thumbs.db"}, false},
        // Paths without a last component are passed over.
        {EventKind::Remove, ModifyKind::Any, {"/"}, false},
        {EventKind::Remove, ModifyKind::Any, {"/r/.."}, false},
        {EventKind::Remove, ModifyKind::Any, {"/", "/r/c"}, true},
        {EventKind::Create, ModifyKind::Any, {}, false},
        // Invalid bytes become U+FFFD; the ignored prefix survives.
        {EventKind::Create, ModifyKind::Any, {"/r/._\xff\xfe"}, false},
        {EventKind::Create, ModifyKind::Any, {"/r/caf\xe9.txt"}, true},
    };
    AppFixture fixture;
    for (const auto& c : cases) {
        // The flag is lowered before each row, so a row's result never carries over from the one
        // before.
        fixture.state().sync_requested().store(false);
        on_fs_event(fixture.state(), FsEvent{c.kind, c.modify, c.paths});
        // The message names the last path so a failing row can be found in the output. An empty
        // path list prints an empty string.
        EXPECT_EQ(fixture.state().sync_requested().load(), c.flagged)
            << (c.paths.empty() ? "" : c.paths.back().string());
    }
    fixture.state().sync_requested().store(false);
    // An error report from the watcher, as opposed to an event, leaves the flag down even though
    // it names an ordinary file.
    on_fs_event(fixture.state(), FsError{"échec", {"/r/a.txt"}});
    EXPECT_FALSE(fixture.state().sync_requested().load());
}

// Captures the log lines written while it lives.
class LogCapture {
  public:
    // Points the log at a file in the capture's own temporary folder with stdout off, so text()
    // sees only lines written while the capture lives.
    LogCapture() { EXPECT_TRUE(log::init({.to_stdout = false, .file = dir_.path() / "t.log"})); }
    // The destructor body runs before dir_ is destroyed, so logging goes back to default options
    // before its file's folder is removed.
    ~LogCapture() { (void)log::init({}); }
    std::string text() const {
        std::ifstream in(dir_.path() / "t.log");
        // Reads the whole file in one go; the default-constructed iterator marks end of stream.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    test::TempDir dir_;
};

void write_file(const fs::path& path, const std::string& text) {
    // Truncates any earlier content, so each call is a data write the watcher reports.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Polls up to 500 times at 10 ms, about five seconds, and returns at the first sight of the flag.
// False means the flag was never raised in that time.
bool wait_for_flag(AppState& state) {
    for (int i = 0; i < 500; ++i) {
        if (state.sync_requested().load()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Reads the watcher's raw pointer under the slot's lock. Tests compare these pointers across
// restarts or against null, never dereferencing a stale one after a restart.
FolderWatcher* watcher_of(AppState& state) {
    return state.watcher_slot().with([](auto& w) { return w.get(); }).value();
}

// Settings with only the sync root set, which is all restart_watcher needs here.
config::Settings rooted(const fs::path& root) {
    auto settings = config::Settings::defaults();
    settings.sync_root = root;
    return settings;
}

TEST(RestartWatcher, WatchesTheSyncRootAndFlagsChangesDeepInIt) {
    test::TempDir root;
    // The folders nest two levels below the root, so a write there shows the watch covers depth,
    // not just the root's direct children.
    fs::create_directories(root.path() / "a" / "b");
    AppFixture fixture(rooted(root.path()));
    restart_watcher(fixture.app());
    ASSERT_NE(watcher_of(fixture.state()), nullptr);
    EXPECT_EQ(watcher_of(fixture.state())->root(), root.path());

    write_file(root.path() / "a" / "b" / "note.txt", "x");
    EXPECT_TRUE(wait_for_flag(fixture.state()));
}

// The real handler behind a recorder: once the recorder has seen the event,
// the handler has had it too, so "not flagged" is a fact, not a timeout.
TEST(RestartWatcher, IgnoredNamesAndMetadataChangesLeaveTheFlagDown) {
    // This watcher is started directly rather than through restart_watcher, so the test can wrap
    // the real handler.
    test::TempDir root;
    const auto existing = root.path() / "doc.txt";
    write_file(existing, "x");
    AppFixture fixture(rooted(root.path()));
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<fs::path> names;
    auto watcher = FolderWatcher::start(root.path(), [&](const WatchResult& result) {
        // The handler runs before the name is recorded under the mutex. A name found by wait_name
        // therefore means on_fs_event has already returned for that event.
        on_fs_event(fixture.state(), result);
        std::lock_guard guard(mutex);
        if (const auto* e = std::get_if<FsEvent>(&result)) {
            for (const auto& p : e->paths) {
                // Only the last component is kept, since wait_name looks events up by file name.
                names.push_back(p.filename());
            }
        }
        seen.notify_all();
    });
    ASSERT_TRUE(watcher.has_value());
    // Waits up to five seconds. The predicate re-checks the recorded names, so a notify for some
    // other event only wakes it to look again.
    auto wait_name = [&](const fs::path& name) {
        std::unique_lock guard(mutex);
        return seen.wait_for(
            guard, 5s, [&] { return std::find(names.begin(), names.end(), name) != names.end(); });
    };

    write_file(root.path() / ".DS_Store", "x");
    write_file(root.path() / "film.mkv.vantorel-part", "x");
    // A permission change on an existing file yields a metadata-only event for doc.txt.
    ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
    ASSERT_TRUE(wait_name(".DS_Store"));
    ASSERT_TRUE(wait_name("film.mkv.vantorel-part"));
    ASSERT_TRUE(wait_name("doc.txt"));
    // All three events have been handled by now, so a lowered flag is established and not just not
    // yet raised.
    EXPECT_FALSE(fixture.state().sync_requested().load());

    // The rename that completes a download is reported under the final name.
    fs::rename(root.path() / "film.mkv.vantorel-part", root.path() / "film.mkv");
    ASSERT_TRUE(wait_name("film.mkv"));
    // The final name is not an ignored one, so this event alone raises the flag.
    EXPECT_TRUE(fixture.state().sync_requested().load());
}

TEST(RestartWatcher, MissingRootWarnsAndLeavesNoWatcher) {
    test::TempDir root;
    AppFixture fixture(rooted(root.path()));
    // The first restart on an existing root makes a watcher. The later null therefore shows that
    // restart_watcher dropped it.
    restart_watcher(fixture.app());
    ASSERT_NE(watcher_of(fixture.state()), nullptr);

    const auto missing = root.path() / "absent";
    ASSERT_TRUE(
        fixture.state().settings_slot().with([&](config::Settings& s) { s.sync_root = missing; }));
    // The capture starts after the first restart, so only the failing restart's warning is
    // searched for.
    LogCapture capture;
    restart_watcher(fixture.app());
    EXPECT_EQ(watcher_of(fixture.state()), nullptr);
    // The whole line is matched: level, module tag, the missing path and the system's error text.
    EXPECT_NE(capture.text().find(
                  "[WARN][vantorel_drive_lib::sync::watcher] dossier local non surveillé "
                  "(surveillance de " +
                  missing.string() + " : No such file or directory) — repli sur le sondage"),
              std::string::npos)
        << capture.text();

    // Creating the folder afterwards does not start watching it.
    fs::create_directories(missing);
    // Nothing retries the watch when the folder appears, so the slot stays empty.
    write_file(missing / "x.txt", "x");
    EXPECT_EQ(watcher_of(fixture.state()), nullptr);
}

TEST(RestartWatcher, ReplacesTheWatcherEvenOnTheSameFolderAndStopsWithoutRoot) {
    test::TempDir root;
    AppFixture fixture(rooted(root.path()));
    restart_watcher(fixture.app());
    FolderWatcher* first = watcher_of(fixture.state());
    ASSERT_NE(first, nullptr);
    // A restart on the same root still builds a new watcher instead of keeping the old one.
    restart_watcher(fixture.app());
    FolderWatcher* second = watcher_of(fixture.state());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);

    // The replacement is live: a new file still raises the flag.
    write_file(root.path() / "still.txt", "x");
    EXPECT_TRUE(wait_for_flag(fixture.state()));

    // With the root cleared, a restart leaves no watcher at all.
    ASSERT_TRUE(
        fixture.state().settings_slot().with([](config::Settings& s) { s.sync_root.reset(); }));
    restart_watcher(fixture.app());
    EXPECT_EQ(watcher_of(fixture.state()), nullptr);
}

// A volume mounted on the sync root hides the folder the watcher watches, and
// no event says so: the next run finds the root replaced and watches the
// folder now at its path.
TEST(RefreshWatcher, AVolumeMountedOnTheRootIsWatchedFromTheNextRunOn) {
    test::TempDir root;
    AppFixture fixture(rooted(root.path()));
    restart_watcher(fixture.app());
    FolderWatcher* first = watcher_of(fixture.state());
    ASSERT_NE(first, nullptr);
    // Mounting needs privileges. Where it is refused, the test is skipped with the system's reason
    // instead of failing.
    if (::mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a tmpfs is not allowed here (" << std::strerror(errno) << ")";
    }
    // Detaches the mount when the test ends, including after a failed expectation, so the
    // temporary folder can be removed afterwards.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{root.path()};

    // No event reports the mount, so only run_sync can notice that the folder at the root changed
    // and replace the watcher.
    run_sync(fixture.app());
    EXPECT_NE(watcher_of(fixture.state()), first);
    // Lowered so that a raised flag below can only come from the new watcher.
    fixture.state().sync_requested().store(false);
    write_file(root.path() / "on-the-volume.txt", "x");
    bool flagged = false;
    // Polls for up to 1000 × 10 ms, ten seconds, twice the span of wait_for_flag.
    for (int i = 0; i < 1000 && !flagged; ++i) {
        flagged = fixture.state().sync_requested().load();
        if (!flagged) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(flagged);
}

}  // namespace
}  // namespace vantorel::app
