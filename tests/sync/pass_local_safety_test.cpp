// Links, pipes and devices in the sync root, temporary files a killed program
// left behind, a record that cannot be written: the pass must never send,
// delete or overwrite anything through them, nor wait on them. Run against
// real servers with the real engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "commands/local_files.hpp"
#include "log/log.hpp"
#include "support/fault_proxy.hpp"
#include "support/sync_pass_bench.hpp"
#include "sync/temporaries.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points the program's log at a file in a private temporary folder, with stdout off and a size
// limit of 1 << 22 = 4,194,304 bytes, so a test can count the exact warning lines that one or more
// passes wrote.
class LogCapture {
  public:
    LogCapture() {
        EXPECT_TRUE(log::init(
            {.to_stdout = false, .file = dir_.path() / "t.log", .max_file_bytes = 1 << 22}));
    }
    // Logging is handed a default-constructed configuration when the capture ends. The destructor
    // body runs before dir_ is destroyed, so the log is moved off the file before its folder goes.
    ~LogCapture() { (void)log::init({}); }
    std::string text() const {
        std::ifstream in(dir_.path() / "t.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts every occurrence of the needle, overlapping ones included, because each search
    // resumes one character after the previous match. For example, "aa" in "aaa" counts 2.
    std::size_t count(std::string_view needle) const {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

  private:
    TempDir dir_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The exact warning a pass logs each time it meets a link or special file at `local`. A test that
// runs N passes expects to find it exactly N times.
std::string held_line(const fs::path& local) {
    return fmt::format(
        "[WARN][vantorel_drive_lib::sync] {} est un lien ou un fichier spécial : "
        "présent, non synchronisé",
        local.string());
}

// Runs a pass on its own thread. A pass that stays blocked (in the open of a
// pipe) is released by opening every pipe of the tree from both ends, and the
// test fails: no pass may wait on a pipe.
Result<sync::PassOutcome> pass_that_must_not_block(PassBench& bench) {
    // std::async with launch::async gives the pass a thread of its own, so this thread can time it
    // out.
    auto running = std::async(std::launch::async, [&bench] { return bench.pass(); });
    if (running.wait_for(60s) == std::future_status::ready) {
        return running.get();
    }
    ADD_FAILURE() << "the pass is blocked";
    // On Linux, opening a FIFO with O_RDWR neither blocks nor waits for a peer, and it counts as
    // both reader and writer. That releases a pass stuck opening the pipe, so get() below can
    // return rather than hang the whole suite.
    for (const auto& item : fs::recursive_directory_iterator(bench.local_root())) {
        if (item.is_fifo()) {
            const int fd = ::open(item.path().c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    return running.get();
}

// A real server, an empty sync root and a folder of the user's outside it.
class Rig {
  public:
    // Builds a fresh bench for the given server kind. If that server cannot start, GTEST_SKIP
    // records a skip and returns from here, and gtest then does not run the test body after SetUp.
    void start(LocalDavServer::Kind kind) {
        bench_ = std::make_unique<PassBench>(kind);
        if (!bench_->ready()) {
            GTEST_SKIP() << kind_name(kind) << " cannot be started here";
        }
        // Wraps the bench's own event sink and installs the wrapper in the context, so tests can
        // inject callbacks such as on_progress into a real pass.
        hooks_ = std::make_shared<HookedEvents>(bench_->events());
        bench_->ctx().events = hooks_;
    }
    PassBench& bench() { return *bench_; }
    HookedEvents& hooks() { return *hooks_; }
    fs::path local(const std::string& relative) const { return bench_->local_root() / relative; }
    const fs::path& outside() const { return outside_.path(); }

  private:
    TempDir outside_;
    std::unique_ptr<PassBench> bench_;
    std::shared_ptr<HookedEvents> hooks_;
};

// Runs each test once per server kind given to its INSTANTIATE_TEST_SUITE_P.
class LocalSafety : public ::testing::TestWithParam<LocalDavServer::Kind>, protected Rig {
  protected:
    void SetUp() override { start(GetParam()); }
};

// What stands where a download lands, and when it got there.
struct HeldTarget {
    std::string name;
    bool is_pipe;
    bool during_download;  // made while the server's version is on its way
};

class HeldTargets : public ::testing::TestWithParam<std::tuple<LocalDavServer::Kind, HeldTarget>>,
                    protected Rig {
  protected:
    void SetUp() override { start(std::get<0>(GetParam())); }
};

TEST_P(HeldTargets, ALinkOrAPipeWhereADownloadLandsIsLeftAloneAndThePassGoesOn) {
    const HeldTarget& c = std::get<1>(GetParam());
    {
        const fs::path secret = outside() / "secret.txt";
        write_file(secret, "never to be shared");
        // The body of notes.txt is 300,000 bytes, so in the "during" cases its download is still
        // under way when the first progress event fires.
        const std::string notes(300'000, 'n');
        bench().put_server({{"notes.txt", notes}, {"z.txt", "later"}});
        auto make_held = [&] {
            if (c.is_pipe) {
                ASSERT_EQ(::mkfifo(local("notes.txt").c_str(), 0644), 0);
            } else {
                fs::create_symlink(secret, local("notes.txt"));
            }
        };
        if (c.during_download) {
            // `made` is captured by value and mutable, so the link or pipe is created only once,
            // on the first progress report for notes.txt, however many reports follow.
            hooks().on_progress = [&, made = false](const sync::Progress& p) mutable {
                if (!made && p.name == "notes.txt") {
                    made = true;
                    make_held();
                }
            };
        } else {
            make_held();
        }
        LogCapture capture;
        // Two passes are run: the first meets the held item, and the second meets it again already
        // standing there. Each must log the held line once, which gives the count of 2 checked at
        // the end.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(fmt::format("pass {}", pass + 1));
            auto outcome = pass_that_must_not_block(bench());
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
            EXPECT_EQ(outcome->uploaded, 0u);
            EXPECT_EQ(outcome->pushed, 0u);
            EXPECT_TRUE(outcome->conflicts.empty());
            // nothing sent, nothing deleted on the server
            EXPECT_EQ(bench().server_tree(), (Tree{{"notes.txt", notes}, {"z.txt", "later"}}));
            // The hook is cleared after the first pass so the second pass does not try to create
            // the item again.
            hooks().on_progress = nullptr;
        }
        // the later file arrived in the first pass all the same
        EXPECT_EQ(read_file(local("z.txt")), "later");
        EXPECT_FALSE(bench().rows().contains("/Mon Drive/notes.txt"));
        // symlink_status looks at the entry itself and not at what it points to. The item must
        // still be the kind of link or pipe the test made, not replaced by a downloaded file.
        EXPECT_EQ(c.is_pipe, fs::is_fifo(fs::symlink_status(local("notes.txt"))));
        EXPECT_EQ(!c.is_pipe, fs::is_symlink(local("notes.txt")));
        EXPECT_EQ(read_file(secret), "never to be shared");
        EXPECT_FALSE(fs::exists(local("notes.txt.vantorel-part")));
        // Exactly one warning per pass, in both passes.
        EXPECT_EQ(capture.count(held_line(local("notes.txt"))), 2u) << capture.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HeldTargets,
    ::testing::Combine(::testing::Values(LocalDavServer::Kind::Apache,
                                         LocalDavServer::Kind::Rclone),
                       ::testing::Values(HeldTarget{"LinkBeforeThePass", false, false},
                                         HeldTarget{"PipeBeforeThePass", true, false},
                                         HeldTarget{"LinkDuringTheDownload", false, true},
                                         HeldTarget{"PipeDuringTheDownload", true, true})),
    [](const auto& info) {
        // Test names join the server kind's name and the case name with an underscore. Two kinds
        // and four cases give eight tests.
        return kind_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// A local link standing for a folder or file the server has, over passes.
struct HeldFolder {
    std::string name;
    bool synced_before;  // the path was a real, synchronised item before
    bool is_folder;
};

class HeldPaths : public ::testing::TestWithParam<std::tuple<LocalDavServer::Kind, HeldFolder>>,
                  protected Rig {
  protected:
    void SetUp() override { start(std::get<0>(GetParam())); }
};

TEST_P(HeldPaths, ALinkWhereTheServerHasAnItemDeletesNothingAndWritesNothingThroughIt) {
    const HeldFolder& c = std::get<1>(GetParam());
    {
        const Tree server = c.is_folder ? Tree{{"Photos", kFolder},
                                               {"Photos/a.jpg", "a"},
                                               {"Photos/sub", kFolder},
                                               {"Photos/sub/b.jpg", "b"}}
                                        : Tree{{"Photos", "a file"}};
        bench().put_server(server);
        // When synced_before is set, the first convergence leaves rows for Photos in the record.
        // The real item is then removed, so the link replaces something synchronised rather than
        // appearing on a first sync.
        if (c.synced_before) {
            bench().converge();
            fs::remove_all(local("Photos"));
        }
        const fs::path elsewhere = outside() / "Mine";
        fs::create_directory(elsewhere);
        write_file(elsewhere / "mine.jpg", "private");
        if (c.is_folder) {
            fs::create_directory_symlink(elsewhere, local("Photos"));
        } else {
            fs::create_symlink(elsewhere / "mine.jpg", local("Photos"));
        }
        // The record must stay as it was across all passes: rows for Photos are neither dropped
        // nor rewritten because of the link.
        const auto rows_before = bench().rows();
        LogCapture capture;
        for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE(fmt::format("pass {}", pass + 1));
            auto outcome = bench().pass();
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
            // Every counter must be zero, with no conflicts: the link is neither uploaded nor
            // taken as a local deletion.
            EXPECT_EQ(outcome_text(*outcome),
                      "down 0 up 0 moved 0 removed 0 pushed 0 conflicts []");
            EXPECT_EQ(bench().server_tree(), server);
            EXPECT_EQ(read_tree(elsewhere), (Tree{{"mine.jpg", "private"}}));
            EXPECT_EQ(bench().rows(), rows_before);
        }
        // Three passes, so three warnings.
        EXPECT_EQ(capture.count(held_line(local("Photos"))), 3u) << capture.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HeldPaths,
    ::testing::Combine(::testing::Values(LocalDavServer::Kind::Apache,
                                         LocalDavServer::Kind::Rclone),
                       ::testing::Values(HeldFolder{"FolderLinkOnAFirstSync", false, true},
                                         HeldFolder{"FolderLinkReplacingASyncedFolder", true, true},
                                         HeldFolder{"FileLinkReplacingASyncedFile", true, false})),
    [](const auto& info) {
        return kind_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// A slow sink that a child process downloads through, so that it can be
// killed in the middle of a transfer.
class Crawling final : public sync::SyncEvents {
  public:
    void activity(sync::Activity) override {}
    // Each progress report sleeps 20 ms, which keeps a transfer slow enough to be killed while its
    // temporary file is partly written.
    void progress(sync::Progress) override { std::this_thread::sleep_for(20ms); }
};

// Forks a process that runs `transfer` and kills it once `partial` has
// bytes in it; false when that never happened.
bool kill_during(const fs::path& folder, std::string_view name_start,
                 const std::function<void()>& transfer) {
    // The child runs the transfer and leaves with _exit. That skips the atexit handlers and static
    // destructors it inherited from the test process.
    const pid_t child = ::fork();
    if (child == 0) {
        transfer();
        ::_exit(0);
    }
    bool seen = false;
    // Polls every 10 ms, up to 3000 times (about 30 s), for a regular, non-empty file whose name
    // contains `name_start` anywhere. The error_code form keeps a folder that does not exist yet
    // from throwing.
    for (int i = 0; i < 3000 && !seen; ++i) {
        std::this_thread::sleep_for(10ms);
        std::error_code ec;
        for (const auto& item : fs::recursive_directory_iterator(folder, ec)) {
            const std::string name = item.path().filename().string();
            if (name.find(name_start) != std::string::npos && item.is_regular_file() &&
                item.file_size() > 0) {
                seen = true;
            }
        }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // SIGKILL is sent even if the file was never seen. The result is true only if the file was
    // seen and the child died from a signal; a child that finished first and called _exit(0) gives
    // false.
    return seen && WIFSIGNALED(status);
}

// A file on both sides that the record does not tie together is compared
// byte for byte through a copy fetched beside it. A folder on its way swapped
// for a link meanwhile must not lead that copy, nor its removal, outside.
TEST_P(LocalSafety, TheByteComparisonNeverWritesNorRemovesThroughALink) {
    bench().put_server({{"docs", kFolder}, {"docs/c.txt", "charlie"}});
    bench().put_local({{"docs", kFolder}, {"docs/c.txt", "charlie"}});
    // This user file outside carries the temporary name a byte comparison would use. A copy
    // written through the link would overwrite it, and a cleanup through the link would remove it.
    const fs::path users_file = outside() / "c.txt.vantorel-part";
    write_file(users_file, "a file of the user's, outside the sync root");
    write_file(outside() / "c.txt", "charlie");
    const Tree outside_before = read_tree(outside());

    // Requests go through the proxy so the fault callback can act at the moment c.txt is fetched.
    // Returning nullopt lets the server's real answer through unchanged.
    FaultProxy proxy(bench().server().base_url());
    ASSERT_TRUE(bench().reach_through(proxy.url()));
    std::atomic<bool> swapped{false};
    proxy.set_fault(
        [&](const HttpRequest& r, const UpstreamAnswer&) -> std::optional<ScriptedReply> {
            // exchange(true) makes the swap happen once. The real folder moves to docs.moved and
            // docs becomes a link to the outside folder.
            if (r.method == "GET" && r.target.ends_with("/docs/c.txt") && !swapped.exchange(true)) {
                fs::rename(local("docs"), local("docs.moved"));
                fs::create_directory_symlink(outside(), local("docs"));
            }
            return std::nullopt;
        });

    LogCapture capture;
    auto outcome = bench().pass();
    // Without the swap, the rest of the test would prove nothing about links.
    ASSERT_TRUE(swapped.load());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(read_tree(outside()), outside_before);
    EXPECT_EQ(read_file(users_file), "a file of the user's, outside the sync root");
    EXPECT_EQ(read_file(local("docs.moved/c.txt")), "charlie");
    EXPECT_EQ(bench().server_tree(), (Tree{{"docs", kFolder}, {"docs/c.txt", "charlie"}}));
}

TEST_P(LocalSafety, TemporaryFilesOfAKilledTransferAreGoneAfterTheNextPass) {
    const std::string big(2'000'000, 'b');
    bench().put_server({{"deep", kFolder}, {"deep/big.bin", big}, {"report.bin", big}});
    // Each forked transfer starts from a copy of this context and replaces the database handle,
    // events and client with its own.
    const auto base = bench().ctx();
    auto own_client = [&] {
        auto client = webdav::WebDavClient::create(
            bench().server().base_url(), bench().server().user(), bench().server().password());
        if (!client) {
            ::_exit(2);
        }
        return std::make_shared<webdav::WebDavClient>(*client);
    };

    // a sync download, killed mid-way
    ASSERT_TRUE(kill_during(local("deep"), ".vantorel-part", [&] {
        // The child opens its own connection to the record's file and takes the generation from
        // it. It uses Crawling events so the download is slow enough to be killed.
        auto ctx = base;
        auto db = state::StateDb::open(bench().db_file());
        if (!db) {
            ::_exit(2);
        }
        ctx.db = *db;
        ctx.generation = (*db)->generation();
        ctx.events = std::make_shared<Crawling>();
        ctx.client = own_client();
        (void)sync::sync_pass(ctx);
    }));
    // a download saved from the window into the sync root, killed mid-way
    ASSERT_TRUE(kill_during(bench().local_root(), ".vantorel-download-", [&] {
        (void)commands::download_without_replacing(
            bench().local_root(), "copie.bin", [&](const fs::path& temporary) -> Status {
                // Sleeping 20 ms per progress callback keeps the download in its temporary file
                // long enough for kill_during to see it grow.
                auto got =
                    own_client()->download_to("/Mon Drive/report.bin", temporary,
                                              [](std::uint64_t, std::optional<std::uint64_t>) {
                                                  std::this_thread::sleep_for(20ms);
                                              });
                return got ? Status{} : Status(fail(got.error()));
            });
    }));
    // Lists both temporary name forms anywhere under the sync root, as sorted relative paths, so
    // the comparisons below do not depend on the order of directory iteration.
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& item : fs::recursive_directory_iterator(bench().local_root())) {
            const std::string name = item.path().filename().string();
            if (name.starts_with(".vantorel-download-") || name.ends_with(".vantorel-part")) {
                names.push_back(item.path().lexically_relative(bench().local_root()).string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // One leftover per killed transfer.
    ASSERT_EQ(leftovers().size(), 2u);

    // names of the program's own form that are not its leftovers stay: a
    // link, a pipe, and a file being written right now
    fs::create_symlink(outside(), local("lien.vantorel-part"));
    ASSERT_EQ(::mkfifo(local("tube.vantorel-part").c_str(), 0644), 0);
    write_file(local("en-cours.vantorel-part"), "being written");
    write_file(outside() / "x", "outside");
    // The partly written file is kept marked as in use for the rest of the test, across the pass
    // below.
    const sync::TemporaryInUse busy(local("en-cours.vantorel-part"));

    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    // Only the two leftovers of the killed transfers are gone. The link, the pipe and the file
    // marked in use keep their names.
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"en-cours.vantorel-part", "lien.vantorel-part",
                                                     "tube.vantorel-part"}));
    EXPECT_EQ(read_file(local("deep/big.bin")), big);
    EXPECT_EQ(read_file(local("report.bin")), big);
    // The killed save from the window never completed, so no copie.bin may appear.
    EXPECT_FALSE(fs::exists(local("copie.bin")));
    EXPECT_EQ(read_file(outside() / "x"), "outside");
}

// Makes a file impossible to write, even for root (immutable) when the test
// runs as root; undone by restore().
class Unwritable {
  public:
    explicit Unwritable(fs::path file) : file_(std::move(file)) { flag(true); }
    ~Unwritable() { restore(); }
    // restored_ makes this run once, so an explicit restore() followed by the destructor does not
    // clear the flag twice.
    void restore() {
        if (!restored_) {
            restored_ = true;
            flag(false);
        }
    }

  private:
    void flag(bool on) {
        if (::geteuid() != 0) {
            // As a non-root user, read-only owner permissions are enough. Undoing sets owner_all,
            // not the file's earlier permissions.
            fs::permissions(file_, on ? fs::perms::owner_read : fs::perms::owner_all);
            return;
        }
        const int fd = ::open(file_.c_str(), O_RDONLY);
        // An ASSERT in a void function only returns from flag(); the test continues with a failure
        // recorded.
        ASSERT_GE(fd, 0);
        int flags = 0;
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
        // The immutable flag is set or cleared while the other inode flags read just before are
        // kept.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
        ::close(fd);
    }

    fs::path file_;
    bool restored_ = false;
};

TEST_P(LocalSafety, ARecordThatCannotBeWrittenStopsThePassBeforeAnyTransfer) {
    // After convergence, four kinds of pending work are set up: a server edit, a local edit, a new
    // local file and a new server file. A pass that got past the record check would touch at least
    // one of them.
    bench().put_server({{"a.txt", "a"}, {"b.txt", "b"}});
    bench().converge();
    bench().apply(server_write("a.txt", "changed on the server"));
    bench().apply(local_write("b.txt", "changed here"));
    bench().apply(local_write("c.txt", "new here"));
    bench().apply(server_write("d.txt", "new there"));
    const Tree server = bench().server_tree();
    const Tree local_tree = bench().local_tree();
    const auto rows = bench().rows();

    auto reopen = [&] {
        auto db = state::StateDb::open(bench().db_file());
        // This ASSERT returns only from the lambda.
        ASSERT_TRUE(db.has_value()) << db.error().message();
        bench().ctx().db = *db;
        bench().ctx().generation = (*db)->generation();
    };
    // The context's handle is dropped before the file is made unwritable, then reopened, so the
    // pass sees the record as a freshly started program would.
    bench().ctx().db.reset();
    Unwritable readonly(bench().db_file());
    reopen();  // as a program started with the file in that state
    // Both passes fail with a State error, and the server, the local side and the record stay
    // exactly as they were.
    for (int pass = 0; pass < 2; ++pass) {
        auto outcome = bench().pass();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind(), error::ErrorKind::State) << outcome.error().message();
        EXPECT_EQ(bench().server_tree(), server);
        EXPECT_EQ(bench().local_tree(), local_tree);
        EXPECT_EQ(bench().rows(), rows);
    }

    // The file is made writable again and reopened. One convergence then carries all four pending
    // changes through to both sides.
    bench().ctx().db.reset();
    readonly.restore();
    reopen();
    bench().converge();
    const Tree expected{{"a.txt", "changed on the server"},
                        {"b.txt", "changed here"},
                        {"c.txt", "new here"},
                        {"d.txt", "new there"}};
    EXPECT_EQ(bench().local_tree(), expected);
    EXPECT_EQ(bench().server_tree(), expected);
}

// What another connection sees of the record's commits.
class CommitWatch {
  public:
    explicit CommitWatch(const fs::path& file) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        seen_ = version();
    }
    ~CommitWatch() { sqlite3_close(db_); }
    // Copying is forbidden because the object owns the raw sqlite3 handle that the destructor
    // closes.
    CommitWatch(const CommitWatch&) = delete;
    CommitWatch& operator=(const CommitWatch&) = delete;
    // Whether a commit landed since the last call.
    bool committed() {
        const std::int64_t now = version();
        const bool changed = now != seen_;
        seen_ = now;
        return changed;
    }

  private:
    std::int64_t version() {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &statement, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const std::int64_t value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

    sqlite3* db_ = nullptr;
    std::int64_t seen_ = 0;
};

TEST_P(LocalSafety, APassWithNothingToDoWritesNothingToTheRecord) {
    bench().put_server({{"a.txt", "a"}, {"dossier/b.txt", "b"}});
    bench().converge();
    // A file downloaded in the second its row was written keeps a digest of its content,
    // which the next pass in a later second confirms and lets go of: one write, then none.
    const std::time_t converged = std::time(nullptr);
    while (std::time(nullptr) <= converged) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(bench().pass().has_value());
    CommitWatch watch(bench().db_file());
    for (int pass = 0; pass < 2; ++pass) {
        auto outcome = bench().pass();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        // outcome_text of a default outcome is the text of a pass that did nothing.
        EXPECT_EQ(outcome_text(*outcome), outcome_text({}));
        EXPECT_FALSE(watch.committed()) << "pass " << pass;
    }
    bench().apply(local_write("c.txt", "new here"));
    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->uploaded, 1u);
    // A real change must still reach the record, which shows the watch is able to see a commit.
    EXPECT_TRUE(watch.committed());
}

// One run per server kind, each named after its kind.
INSTANTIATE_TEST_SUITE_P(Servers, LocalSafety,
                         ::testing::Values(LocalDavServer::Kind::Apache,
                                           LocalDavServer::Kind::Rclone),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace vantorel::test
