// A tree that both sides already hold, met without a record (signing in
// again, a reinstall, a deleted state.db), is taken in as it is: nothing sent,
// nothing set aside. A server version that our own cut upload left behind is
// replaced by the whole file instead of taking the user's name. Real servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands_support.hpp"
#include "support/sync_pass_bench.hpp"
#include "sync/conflict.hpp"

extern char** environ;

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 300 files in three folders, no two of the same length in a folder.
Tree drive_tree() {
    Tree tree;
    for (int f = 0; f < 3; ++f) {
        tree[fmt::format("dossier {}", f)] = kFolder;
        for (int i = 0; i < 100; ++i) {
            tree[fmt::format("dossier {}/fichier {}.txt", f, i)] =
                fmt::format("contenu {} du dossier {}\n{}", i, f, std::string(i, '.'));
        }
    }
    return tree;
}

std::size_t count_copies(const Tree& tree) {
    return static_cast<std::size_t>(std::count_if(tree.begin(), tree.end(), [](const auto& item) {
        return item.first.find("(conflit ") != std::string::npos;
    }));
}

// "d/x (conflit Poste-Test T).txt" for "d/x.txt", times masked.
std::string masked_copy_of(const std::string& rel) {
    const auto dot = rel.rfind('.');
    return rel.substr(0, dot) + " (conflit Poste-Test T)" + rel.substr(dot);
}

// Bytes that differ from one position to the next, so that a cut copy is a
// prefix of the file and of nothing else.
std::string pattern(std::size_t size, unsigned seed = 0) {
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u + seed;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

std::uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

void set_mtime(const fs::path& p, std::time_t when) {
    const ::utimbuf times{when, when};
    ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

// Forwards to the recording sink and lets a test act while a file moves.
class ProgressHook final : public sync::SyncEvents {
  public:
    explicit ProgressHook(std::shared_ptr<RecordingEvents> inner) : inner_(std::move(inner)) {}
    void activity(sync::Activity a) override { inner_->activity(std::move(a)); }
    void progress(sync::Progress p) override {
        if (on_progress) {
            on_progress(p);
        }
        inner_->progress(std::move(p));
    }
    std::function<void(const sync::Progress&)> on_progress;

  private:
    std::shared_ptr<RecordingEvents> inner_;
};

// --- a record lost with both sides in agreement -------------------------------------------

struct LostRecord {
    const char* name;
    std::vector<Op> changes;  // made once the record is gone, before the pass
};

const std::vector<LostRecord>& lost_records() {
    // One change of the same length (only the last byte differs), one longer
    // and one shorter, none of them a prefix of the other side's version.
    static const std::vector<LostRecord> all = {
        {"NothingChanged", {}},
        {"ThreeChangedOnTheServer",
         {server_write("dossier 0/fichier 5.txt", "contenu 5 du dossier 0\n....!"),
          server_write("dossier 1/fichier 7.txt", "une version toute autre, bien plus longue"),
          server_write("dossier 2/fichier 99.txt", "court")}},
        {"ThreeChangedLocally",
         {local_write("dossier 0/fichier 5.txt", "contenu 5 du dossier 0\n....!"),
          local_write("dossier 1/fichier 7.txt", "une version toute autre, bien plus longue"),
          local_write("dossier 2/fichier 99.txt", "court")}},
    };
    return all;
}

class LostRecordPass
    : public ::testing::TestWithParam<std::tuple<LocalDavServer::Kind, std::size_t>> {};

TEST_P(LostRecordPass, TakesInWhatBothSidesHoldAndSetsAsideOnlyRealDifferences) {
    const auto [kind, index] = GetParam();
    const LostRecord& c = lost_records()[index];
    PassBench bench(kind);
    if (!bench.ready()) {
        GTEST_SKIP() << kind_name(kind) << " cannot be started here";
    }
    const Tree original = drive_tree();
    bench.put_server(original);
    bench.converge();
    ASSERT_EQ(bench.local_tree(), original);

    bench.lose_record();
    Tree expected = original;
    for (const auto& op : c.changes) {
        bench.apply(op);
        // The server's version keeps the name; the local one is set aside.
        const std::string& old_content = *original.at(op.path);
        const bool on_server = op.side == Op::Side::Server;
        expected[op.path] = on_server ? op.arg : old_content;
        expected[masked_copy_of(op.path)] = on_server ? old_content : op.arg;
    }
    bench.events().clear();

    auto outcome = bench.pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->uploaded, 0u);
    EXPECT_EQ(outcome->conflicts.size(), c.changes.size());
    EXPECT_EQ(outcome->downloaded, c.changes.size());
    EXPECT_EQ(mask_times(bench.server_tree()), expected);
    EXPECT_EQ(mask_times(bench.local_tree()), expected);
    EXPECT_EQ(count_copies(bench.server_tree()), c.changes.size());

    // Every file is recorded with the stamp of its local file, so the next
    // pass has nothing to do.
    std::size_t file_rows = 0;
    for (const auto& [path, row] : bench.rows()) {
        if (row.is_dir) {
            continue;
        }
        ++file_rows;
        struct stat st {};
        const fs::path local = bench.local_root() / path.substr(std::string(kZone).size() + 1);
        ASSERT_EQ(::stat(local.c_str(), &st), 0) << path;
        EXPECT_EQ(row.local_size, st.st_size) << path;
        EXPECT_EQ(row.local_mtime, st.st_mtim.tv_sec) << path;
        EXPECT_EQ(row.remote_size, st.st_size) << path;
    }
    EXPECT_EQ(file_rows, 300 + c.changes.size());
    auto next = bench.pass();
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(*next, sync::PassOutcome{});
}

std::string lost_record_name(
    const ::testing::TestParamInfo<std::tuple<LocalDavServer::Kind, std::size_t>>& info) {
    return kind_name(std::get<0>(info.param)) + "_" + lost_records()[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Servers, LostRecordPass,
                         ::testing::Combine(::testing::Values(LocalDavServer::Kind::Apache,
                                                              LocalDavServer::Kind::Rclone),
                                            ::testing::Values(0u, 1u, 2u)),
                         lost_record_name);

class ResignPass : public ::testing::TestWithParam<LocalDavServer::Kind> {
  protected:
    void SetUp() override {
        bench_ = std::make_unique<PassBench>(GetParam());
        if (!bench_->ready()) {
            GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
        }
    }
    PassBench& bench() { return *bench_; }
    std::unique_ptr<PassBench> bench_;
};

TEST_P(ResignPass, ALargeFileThatDiffersOnlyInItsLastByteIsSetAside) {
    const std::string server_version = pattern(50 * 1024 * 1024);
    bench().put_server({{"grand.bin", server_version}});
    bench().converge();
    bench().lose_record();
    std::string local_version = server_version;
    local_version.back() = static_cast<char>(local_version.back() ^ 0x01);
    write_file(bench().local_root() / "grand.bin", local_version);

    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(
        outcome_text(*outcome),
        "down 1 up 0 moved 0 removed 0 pushed 0 conflicts [grand (conflit Poste-Test T).bin]");
    const Tree expected{{"grand.bin", server_version},
                        {"grand (conflit Poste-Test T).bin", local_version}};
    EXPECT_TRUE(mask_times(bench().server_tree()) == expected);
    EXPECT_TRUE(mask_times(bench().local_tree()) == expected);
}

TEST_P(ResignPass, ACopyIsNeverNamedAfterACopyOfTheSameMinute) {
    // Copies of both minutes a pass may fall in, different on each side, as
    // an earlier cycle of signing out and in could have left them.
    const std::string label = sync::device_label(kDevice);
    const std::time_t now = std::time(nullptr);
    Tree server{{"a.txt", "a du serveur"}};
    Tree local{{"a.txt", "a d'ici"}};
    for (std::time_t t : {now, now + 60}) {
        const std::string copy = sync::conflict_copy_name("a.txt", label, sync::conflict_time(t));
        server[copy] = "copie du serveur " + std::to_string(t);
        local[copy] = "copie d'ici " + std::to_string(t);
    }
    bench().put_server(server);
    bench().put_local(local);

    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->conflicts.size(), server.size());
    bench().converge();
    const Tree after = bench().server_tree();
    EXPECT_EQ(bench().local_tree(), after);
    std::vector<std::string> contents;
    for (const auto& [name, content] : after) {
        EXPECT_EQ(name.find("(conflit "), name.rfind("(conflit ")) << name;
        EXPECT_TRUE(name.starts_with("a ") || name == "a.txt") << name;
        contents.push_back(*content);
    }
    std::vector<std::string> expected_contents;
    for (const Tree* side : {&server, &local}) {
        for (const auto& [name, content] : *side) {
            expected_contents.push_back(*content);
        }
    }
    std::sort(contents.begin(), contents.end());
    std::sort(expected_contents.begin(), expected_contents.end());
    EXPECT_EQ(contents, expected_contents);
}

INSTANTIATE_TEST_SUITE_P(Servers, ResignPass,
                         ::testing::Values(LocalDavServer::Kind::Apache,
                                           LocalDavServer::Kind::Rclone),
                         [](const auto& info) { return kind_name(info.param); });

// --- signing out and in through the commands ----------------------------------------------

class SigningInAgain : public ::testing::TestWithParam<LocalDavServer::Kind> {};

TEST_P(SigningInAgain, LeavesTheDriveAsItWas) {
    auto server = LocalDavServer::start(GetParam());
    if (!server) {
        GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
    }
    const Tree original = drive_tree();
    write_tree(server->root() / "Mon Drive", original);
    server->share();
    TempDir local;
    auto settings = config::Settings::defaults();
    settings.webdav_url = server->base_url();
    settings.sync_root = local.path();
    settings.sync_zone = kZone;
    settings.device_name = kDevice;
    CommandsHarness h(settings);
    Timeline& timeline = h.fixture().timeline();

    // Counted over what the timeline hands its predicates, under its own lock.
    auto finished_runs = [](const std::vector<Sent>& sent) {
        return std::count_if(sent.begin(), sent.end(), [](const Sent& s) {
            if (s.name != "sync:status") {
                return false;
            }
            const auto phase = s.payload.at("phase").get<std::string>();
            return phase == "idle" || phase == "error";
        });
    };
    auto sign_in = [&] {
        const auto before = finished_runs(timeline.all());
        auto reply = h.call("connect_with_token",
                            {{"username", server->user()}, {"token", server->password()}});
        ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "no answer");
        // connecting starts a run of its own
        ASSERT_TRUE(timeline.wait_until(
            [&](const auto& sent) { return finished_runs(sent) > before; }, 180s));
        ASSERT_EQ(timeline.phases().back(), "idle") << h.answer("get_sync_status");
    };

    sign_in();
    ASSERT_EQ(read_tree(local.path()), original);
    ASSERT_EQ(h.answer("disconnect").find("ERR"), std::string::npos);
    ASSERT_TRUE(h.state().db()->load_all()->empty());
    const std::size_t seen = timeline.payloads("sync:activity").size();

    sign_in();
    const auto activities = timeline.payloads("sync:activity");
    for (std::size_t i = seen; i < activities.size(); ++i) {
        ADD_FAILURE() << "after signing in again: " << activities[i].dump();
    }
    EXPECT_EQ(read_tree(server->root() / "Mon Drive"), original);
    EXPECT_EQ(read_tree(local.path()), original);
    auto rows = h.state().db()->load_all();
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(std::count_if(rows->begin(), rows->end(), [](const auto& r) { return !r.is_dir; }),
              300);
}

INSTANTIATE_TEST_SUITE_P(Servers, SigningInAgain,
                         ::testing::Values(LocalDavServer::Kind::Apache,
                                           LocalDavServer::Kind::Rclone),
                         [](const auto& info) { return kind_name(info.param); });

// --- uploads cut short ----------------------------------------------------------------------

// Passes as the scheduler would run them until one has nothing to do. A server
// may refuse a file for a moment after a broken upload (423); such a pass
// fails and the next one goes through. Answers every outcome that succeeded.
std::vector<sync::PassOutcome> settle(PassBench& bench) {
    std::vector<sync::PassOutcome> done;
    for (int i = 0; i < 40; ++i) {
        auto outcome = bench.pass();
        if (!outcome) {
            std::this_thread::sleep_for(250ms);
            continue;
        }
        done.push_back(*outcome);
        if (*outcome == sync::PassOutcome{}) {
            return done;
        }
    }
    ADD_FAILURE() << "no pass without work after 40 passes";
    return done;
}

std::size_t uploads_in(const std::vector<sync::PassOutcome>& outcomes) {
    std::size_t n = 0;
    for (const auto& o : outcomes) {
        EXPECT_TRUE(o.conflicts.empty()) << outcome_text(o);
        n += o.uploaded;
    }
    return n;
}

class CutUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        bench_ = std::make_unique<PassBench>(LocalDavServer::Kind::Rclone);
        if (!bench_->ready()) {
            GTEST_SKIP() << "rclone cannot be started here";
        }
        hook_ = std::make_shared<ProgressHook>(
            std::shared_ptr<RecordingEvents>(bench_->ctx().events, &bench_->events()));
        bench_->ctx().events = hook_;
    }
    PassBench& bench() { return *bench_; }

    // The state the cut left: a shorter file on the server, written now.
    void expect_cut_on_server(const std::string& whole) {
        const fs::path on_server = bench().server_zone() / "gros.bin";
        const auto kept = size_or_zero(on_server);
        ASSERT_GT(kept, 0u) << "the server kept nothing of the cut upload";
        ASSERT_LT(kept, whole.size()) << "the upload was not cut";
    }

    std::unique_ptr<PassBench> bench_;
    std::shared_ptr<ProgressHook> hook_;
};

TEST_F(CutUpload, ANewFileWhoseUploadDiedWithTheProgramIsSentAgainWhole) {
    bench().converge();
    const std::string whole = pattern(100 * 1024 * 1024);
    write_file(bench().local_root() / "gros.bin", whole);

    const std::string zone = kZone;
    const std::string root = bench().local_root().string();
    const std::string db = bench().db_path().string();
    const std::string url = bench().server().base_url();
    std::vector<const char*> argv{VANTOREL_PASS_CHILD,
                                  url.c_str(),
                                  bench().server().user().c_str(),
                                  bench().server().password().c_str(),
                                  zone.c_str(),
                                  root.c_str(),
                                  db.c_str(),
                                  nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, VANTOREL_PASS_CHILD, nullptr, nullptr,
                            const_cast<char* const*>(argv.data()), environ),
              0);
    // Killed once the server has received a good part of the file.
    const fs::path on_server = bench().server_zone() / "gros.bin";
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        if (size_or_zero(on_server) >= 20 * 1024 * 1024) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the pass ended before the kill";
    bench().server().share();
    expect_cut_on_server(whole);

    const auto outcomes = settle(bench());
    EXPECT_EQ(uploads_in(outcomes), 1u);
    const Tree expected{{"gros.bin", whole}};
    EXPECT_TRUE(bench().server_tree() == expected);
    EXPECT_TRUE(bench().local_tree() == expected);
}

TEST_F(CutUpload, AChangedFileWhoseUploadDiedWithTheServerIsSentAgainWhole) {
    bench().put_server({{"gros.bin", "première version"}});
    bench().converge();
    const std::string whole = pattern(100 * 1024 * 1024, 7);
    write_file(bench().local_root() / "gros.bin", whole);
    bool killed = false;
    hook_->on_progress = [&](const sync::Progress& p) {
        if (!killed && p.direction == sync::Direction::Up && p.done >= 20 * 1024 * 1024) {
            killed = true;
            bench().server().kill_hard();
        }
    };
    auto cut = bench().pass();
    ASSERT_TRUE(killed);
    ASSERT_FALSE(cut.has_value());
    hook_->on_progress = nullptr;
    ASSERT_TRUE(bench().restart_server());
    bench().server().share();
    expect_cut_on_server(whole);

    const auto outcomes = settle(bench());
    EXPECT_EQ(uploads_in(outcomes), 1u);
    const Tree expected{{"gros.bin", whole}};
    EXPECT_TRUE(bench().server_tree() == expected);
    EXPECT_TRUE(bench().local_tree() == expected);
}

TEST_F(CutUpload, AFileRewrittenWhileSentEndsWholeUnderItsOwnName) {
    bench().put_server({{"gros.bin", "première version"}});
    bench().converge();
    const fs::path file = bench().local_root() / "gros.bin";
    const std::string first = pattern(8 * 1024 * 1024, 3);
    write_file(file, first);
    // A copy over the file empties it first and writes the new bytes after:
    // the upload meets the empty file and is cut.
    bool emptied = false;
    hook_->on_progress = [&](const sync::Progress& p) {
        if (!emptied && p.direction == sync::Direction::Up && p.done >= 1024 * 1024) {
            emptied = true;
            ASSERT_EQ(::truncate(file.c_str(), 0), 0);
        }
    };
    // The cut one is sent again at once from the file as it then is (empty): the piece the
    // server kept is replaced, and the pass goes on.
    auto cut = bench().pass();
    ASSERT_TRUE(cut.has_value()) << cut.error().message();
    ASSERT_TRUE(emptied);
    hook_->on_progress = nullptr;
    const std::string rewritten = first + " et la suite, ajoutée à l'enregistrement";
    write_file(file, rewritten);
    // written after the server kept its cut, as the copy would be
    set_mtime(file, std::time(nullptr) + 2);

    const auto outcomes = settle(bench());
    EXPECT_EQ(uploads_in(outcomes), 1u);
    const Tree expected{{"gros.bin", rewritten}};
    EXPECT_TRUE(bench().server_tree() == expected);
    EXPECT_TRUE(bench().local_tree() == expected);
}

}  // namespace
}  // namespace vantorel::test
