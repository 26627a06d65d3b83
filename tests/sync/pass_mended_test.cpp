// Edits that arrive while the pass is at work, names already taken, rows
// of vanished files, a record emptied behind the pass: nothing the user wrote
// may be lost. Run against real servers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/sync_pass_bench.hpp"
#include "sync/conflict.hpp"
#include "sync/transfer.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

// Forwards to a recording sink and lets the test act in the middle of a pass.
class HookedEvents final : public sync::SyncEvents {
  public:
    explicit HookedEvents(RecordingEvents& inner) : inner_(inner) {}
    void activity(sync::Activity a) override {
        if (on_activity) {
            on_activity(a);
        }
        inner_.activity(std::move(a));
    }
    void progress(sync::Progress p) override {
        if (on_progress) {
            on_progress(p);
        }
        inner_.progress(std::move(p));
    }
    std::function<void(const sync::Activity&)> on_activity;
    std::function<void(const sync::Progress&)> on_progress;

  private:
    RecordingEvents& inner_;
};

std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec;
}

class MendedPass : public ::testing::TestWithParam<LocalDavServer::Kind> {
  protected:
    void SetUp() override {
        bench_ = std::make_unique<PassBench>(GetParam());
        if (!bench_->ready()) {
            GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
        }
        hooks_ = std::make_shared<HookedEvents>(bench_->events());
        bench_->ctx().events = hooks_;
    }
    PassBench& bench() { return *bench_; }

    std::unique_ptr<PassBench> bench_;
    std::shared_ptr<HookedEvents> hooks_;
};

TEST_P(MendedPass, ALocalEditDuringADownloadIsSetAsideNotOverwritten) {
    bench().put_server({{"a.txt", "first"}});
    bench().converge();
    bench().events().clear();
    const std::string server_version(200'000, 's');
    bench().apply(server_write("a.txt", server_version));
    bool edited = false;
    hooks_->on_progress = [&](const sync::Progress& p) {
        if (!edited && p.direction == sync::Direction::Down && p.name == "a.txt") {
            edited = true;
            write_file(bench().local_root() / "a.txt", "saved while it arrived");
        }
    };
    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_TRUE(edited);
    EXPECT_EQ(outcome_text(*outcome),
              "down 1 up 0 moved 0 removed 0 pushed 0 conflicts [a (conflit Poste-Test T).txt]");
    EXPECT_EQ(bench().events().activity_lines(),
              std::vector<std::string>{"conflict /Mon Drive/a.txt"});
    hooks_->on_progress = nullptr;
    bench().converge();
    const Tree expected{{"a.txt", server_version},
                        {"a (conflit Poste-Test T).txt", "saved while it arrived"}};
    EXPECT_EQ(mask_times(bench().local_tree()), expected);
    EXPECT_EQ(mask_times(bench().server_tree()), expected);
}

TEST_P(MendedPass, AFileCreatedWhereADownloadArrivesIsSetAside) {
    bench().converge();
    bench().apply(server_write("n.txt", std::string(100'000, 'n')));
    hooks_->on_progress = [&](const sync::Progress& p) {
        if (p.name == "n.txt" && !fs::exists(bench().local_root() / "n.txt")) {
            write_file(bench().local_root() / "n.txt", "mine");
        }
    };
    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    hooks_->on_progress = nullptr;
    bench().converge();
    const Tree expected{{"n.txt", std::string(100'000, 'n')},
                        {"n (conflit Poste-Test T).txt", "mine"}};
    EXPECT_EQ(mask_times(bench().local_tree()), expected);
    EXPECT_EQ(mask_times(bench().server_tree()), expected);
}

TEST_P(MendedPass, AnEditWhileAFileIsSentIsSentAtTheNextPass) {
    bench().converge();
    const fs::path big = bench().local_root() / "big.bin";
    write_file(big, std::string(300'000, 'a'));
    const auto sent_mtime = mtime_of(big);
    bool edited = false;
    hooks_->on_progress = [&](const sync::Progress& p) {
        if (!edited && p.direction == sync::Direction::Up && p.name == "big.bin") {
            edited = true;
            write_file(big, std::string(300'000, 'b'));  // same size, later time
        }
    };
    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_TRUE(edited);
    // Sent again at once over the copy the server tagged (where a tag can name it), else the
    // row keeps the stamp of what was sent, not of what is there now, and the next pass
    // sends it.
    const bool sent_again = bench().server_tree() == Tree{{"big.bin", std::string(300'000, 'b')}};
    const auto rows = bench().rows();
    ASSERT_TRUE(rows.contains("/Mon Drive/big.bin"));
    EXPECT_EQ(rows.at("/Mon Drive/big.bin").local_size, 300'000);
    EXPECT_EQ(rows.at("/Mon Drive/big.bin").local_mtime, sent_again ? mtime_of(big) : sent_mtime);

    hooks_->on_progress = nullptr;
    auto second = bench().pass();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->uploaded, sent_again ? 0u : 1u);
    bench().converge();
    EXPECT_EQ(bench().server_tree(), (Tree{{"big.bin", std::string(300'000, 'b')}}));
}

TEST_P(MendedPass, AFileThatShrinksWhileSentFailsThePassAndGoesAgainLater) {
    bench().converge();
    const fs::path big = bench().local_root() / "big.bin";
    write_file(big, std::string(300'000, 'a'));
    bool edited = false;
    hooks_->on_progress = [&](const sync::Progress& p) {
        if (!edited && p.direction == sync::Direction::Up) {
            edited = true;
            write_file(big, "short, newer");
        }
    };
    // Cut by the change: sent again at once from the file as it now is, or, when the server
    // still holds the cut request locked, left for a later pass with no row written.
    auto outcome = bench().pass();
    if (outcome && outcome->left_out.empty()) {
        EXPECT_EQ(bench().server_tree(), (Tree{{"big.bin", "short, newer"}}));
    } else {
        EXPECT_FALSE(bench().rows().contains("/Mon Drive/big.bin"));
    }
    hooks_->on_progress = nullptr;
    // Some servers keep the file locked (423) for a moment after a broken
    // upload; later passes, as the scheduler would run them, get through.
    bool settled = false;
    for (int i = 0; i < 40 && !settled; ++i) {
        auto again = bench().pass();
        settled = again.has_value() && *again == sync::PassOutcome{};
        if (!again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    ASSERT_TRUE(settled);
    // A server that kept the cut-off body has a version of its own by then;
    // the next pass sets the local one aside beside it. Either way the newer
    // content is on both sides.
    const Tree local = bench().local_tree();
    EXPECT_EQ(bench().server_tree(), local);
    EXPECT_TRUE(std::any_of(local.begin(), local.end(),
                            [](const auto& item) { return item.second == "short, newer"; }));
}

TEST_P(MendedPass, AConflictCopyNameAlreadyTakenGetsTheNextFreeNumber) {
    bench().put_server({{"a.txt", "v1"}});
    bench().converge();
    const std::string label = sync::device_label(kDevice);
    // Cover the minute of the pass whichever side of a minute boundary it falls on.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t : {now, now + 60}) {
        const std::string time = sync::conflict_time(t);
        write_file(bench().local_root() / sync::conflict_copy_name("a.txt", label, time, 1),
                   "older local copy");
        write_file(bench().server_zone() / sync::conflict_copy_name("a.txt", label, time, 2),
                   "older server copy");
    }
    bench().server().share();
    bench().apply(server_write("a.txt", "server v2"));
    bench().apply(local_write("a.txt", "local v2"));

    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(outcome->conflicts.size(), 1u);
    EXPECT_EQ(mask_times(outcome->conflicts[0]), "a (conflit Poste-Test T) 3.txt");
    bench().converge();
    const Tree expected{{"a.txt", "server v2"},
                        {"a (conflit Poste-Test T).txt", "older local copy"},
                        {"a (conflit Poste-Test T) 2.txt", "older server copy"},
                        {"a (conflit Poste-Test T) 3.txt", "local v2"}};
    // two minutes' worth of older copies collapse onto the same masked names
    Tree local = mask_times(bench().local_tree());
    EXPECT_EQ(local, expected);
    EXPECT_EQ(mask_times(bench().server_tree()), expected);
    EXPECT_EQ(bench().local_tree().size(), 6u);
}

TEST_P(MendedPass, ARowOfAFileGoneFromBothSidesIsForgotten) {
    bench().converge();
    const std::int64_t mtime = 1'500'000'000;
    ASSERT_TRUE(bench().db().upsert({"/Mon Drive/ghost.txt", false, 5, 1'500'000'100, 5, mtime}));
    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_FALSE(bench().rows().contains("/Mon Drive/ghost.txt"));

    // a new file that happens to have the old row's stamp is new, not deleted
    const fs::path ghost = bench().local_root() / "ghost.txt";
    write_file(ghost, "12345");
    ::utimbuf times{mtime, mtime};
    ASSERT_EQ(::utime(ghost.c_str(), &times), 0);
    auto second = bench().pass();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->uploaded, 1u);
    EXPECT_EQ(bench().server_tree(), (Tree{{"ghost.txt", "12345"}}));
}

TEST_P(MendedPass, ALocalFileChangedAfterTheScanIsNotDeleted) {
    bench().put_server({{"a.txt", "v1"}, {"b.txt", "b"}, {"c.txt", "stays"}});
    bench().converge();
    bench().apply(server_remove("a.txt"));
    bench().apply(server_remove("b.txt"));
    // the first deletion reported is the moment to touch the other file
    hooks_->on_activity = [&](const sync::Activity& a) {
        if (a.path == "/Mon Drive/a.txt") {
            write_file(bench().local_root() / "b.txt", "b, edited just now");
        }
    };
    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->removed, 1u);
    hooks_->on_activity = nullptr;
    bench().converge();
    const Tree expected{{"b.txt", "b, edited just now"}, {"c.txt", "stays"}};
    EXPECT_EQ(bench().local_tree(), expected);
    EXPECT_EQ(bench().server_tree(), expected);
}

TEST_P(MendedPass, AnEditBetweenTheScanAndAnAcceptedMoveStillCountsAsAChange) {
    bench().put_server({{"a.txt", "v1"}, {"z.txt", "z"}});
    bench().converge();
    bench().apply(local_rename("a.txt", "renamed.txt"));
    // z.txt sorts after renamed.txt: its deletion comes once the move is done
    bench().apply(local_remove("z.txt"));
    hooks_->on_activity = [&](const sync::Activity& a) {
        if (a.kind == sync::ActivityKind::Moved) {
            write_file(bench().local_root() / "renamed.txt", "v2 after the rename");
        }
    };
    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->moved, 1u);
    hooks_->on_activity = nullptr;
    bench().converge();
    EXPECT_EQ(bench().server_tree(), (Tree{{"renamed.txt", "v2 after the rename"}}));
}

// Stopped, as a failure: what it did before the reset belongs to settings
// that are no longer the program's, and is no success to report.
TEST_P(MendedPass, ARecordEmptiedBehindThePassIsLeftEmpty) {
    bench().put_server({{"a.txt", "a"}, {"b.txt", "b"}});
    int steps = 0;
    hooks_->on_activity = [&](const sync::Activity&) {
        ++steps;
        ASSERT_TRUE(bench().db().clear());
    };
    auto outcome = bench().pass();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), sync::record_reset_during_pass().message());
    EXPECT_EQ(steps, 1);  // stopped after the first step
    EXPECT_TRUE(bench().rows().empty());

    // a pass whose context predates the reset touches nothing at all
    hooks_->on_activity = nullptr;
    write_file(bench().local_root() / "c.txt", "c");
    auto stale = bench().pass();
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().message(), sync::record_reset_during_pass().message());
    EXPECT_FALSE(bench().server_tree().contains("c.txt"));
    EXPECT_TRUE(bench().rows().empty());
}

TEST_P(MendedPass, LinksSpecialFilesAndUnreadableNamesAreLeftAlone) {
    bench().converge();
    write_file(bench().local_root() / "target.txt", "t");
    fs::create_symlink(bench().local_root() / "target.txt", bench().local_root() / "link.txt");
    fs::create_directory_symlink(bench().local_root(), bench().local_root() / "loop");
    ASSERT_EQ(::mkfifo((bench().local_root() / "pipe").c_str(), 0644), 0);
    write_file(bench().local_root() / "caf\xE9.txt", "latin-1 name");
    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->uploaded, 1u);
    EXPECT_EQ(bench().server_tree(), (Tree{{"target.txt", "t"}}));
    EXPECT_TRUE(fs::exists(bench().local_root() / "caf\xE9.txt"));
}

TEST_P(MendedPass, AMissingSyncRootPausesThePass) {
    bench().ctx().sync_root = bench().local_root() / "absent";
    auto outcome = bench().pass();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), error::ErrorKind::Other);
    EXPECT_EQ(outcome.error().text(),
              fmt::format("Dossier local introuvable : {}. La synchronisation est en pause tant "
                          "qu'il n'est pas de retour.",
                          (bench().local_root() / "absent").string()));
}

TEST_P(MendedPass, AServerFolderWhereALocalFileLiesStopsThePass) {
    bench().put_server({{"x", kFolder}});
    write_file(bench().local_root() / "x", "a file");
    auto outcome = bench().pass();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().text().starts_with(
        fmt::format("création de {} : ", (bench().local_root() / "x").string())))
        << outcome.error().text();
    EXPECT_EQ(bench().local_tree(), (Tree{{"x", "a file"}}));
}

TEST_P(MendedPass, AnUploadWhoseFileVanishedFailsAndKeepsTheRow) {
    bench().converge();
    const state::StateEntry known{"/Mon Drive/v.txt", false, 1, 2, 3, 4};
    ASSERT_TRUE(bench().db().upsert(known));
    auto sent = sync::sync_upload(bench().ctx(), "/Mon Drive/v.txt", {});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), error::ErrorKind::Other);
    EXPECT_TRUE(sent.error().text().starts_with(
        fmt::format("lecture de {} : ", (bench().local_root() / "v.txt").string())))
        << sent.error().text();
    EXPECT_EQ(bench().rows().at("/Mon Drive/v.txt"), known);
    EXPECT_FALSE(bench().server_tree().contains("v.txt"));
}

TEST_P(MendedPass, TransfersReportProgressEndingAtTheFullSize) {
    bench().put_server({{"down.bin", std::string(50'000, 'd')}});
    write_file(bench().local_root() / "up.bin", std::string(20'000, 'u'));
    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    std::map<std::string, std::vector<sync::Progress>> by_name;
    for (const auto& p : bench().events().progress_events()) {
        by_name[p.name].push_back(p);
    }
    ASSERT_EQ(by_name.size(), 2u);
    const auto& down = by_name.at("down.bin");
    EXPECT_EQ(down.front().direction, sync::Direction::Down);
    EXPECT_EQ(down.back().done, 50'000u);
    EXPECT_LE(down.size(), 101u);
    const auto& up = by_name.at("up.bin");
    EXPECT_EQ(up.front().direction, sync::Direction::Up);
    EXPECT_EQ(up.back().done, 20'000u);
    EXPECT_EQ(up.back().total, std::optional<std::uint64_t>(20'000));
    EXPECT_LE(up.size(), 101u);
    EXPECT_GT(up.size(), 1u);  // 4096-byte chunks of a 20000-byte file
}

TEST_P(MendedPass, StepsRunInTheFixedOrder) {
    bench().put_server({{"e", kFolder}, {"e/f.txt", "f"}, {"e/g", kFolder}, {"k.txt", "k"}});
    bench().converge();
    bench().events().clear();
    bench().apply(server_mkdir("n/m"));
    bench().apply(server_write("n/m/f.txt", "deep"));
    bench().apply(local_mkdir("p"));
    bench().apply(local_remove("e"));
    bench().apply(local_write("k.txt", "k2"));
    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    const auto lines = bench().events().activity_lines();
    auto at = [&](const std::string& line) {
        const auto it = std::find(lines.begin(), lines.end(), line);
        EXPECT_NE(it, lines.end()) << line;
        return it - lines.begin();
    };
    // folders created locally, then on the server, then the file actions,
    // then removals on the server deepest first
    EXPECT_LT(at("folder /Mon Drive/n"), at("folder /Mon Drive/n/m"));
    EXPECT_LT(at("folder /Mon Drive/n/m"), at("folder /Mon Drive/p"));
    EXPECT_LT(at("folder /Mon Drive/p"), at("downloaded /Mon Drive/n/m/f.txt"));
    EXPECT_LT(at("folder /Mon Drive/p"), at("uploaded /Mon Drive/k.txt"));
    EXPECT_LT(at("downloaded /Mon Drive/n/m/f.txt"), at("pushed /Mon Drive/e/g"));
    EXPECT_LT(at("pushed /Mon Drive/e/f.txt"), at("pushed /Mon Drive/e/g"));
    EXPECT_LT(at("pushed /Mon Drive/e/g"), at("pushed /Mon Drive/e"));
    EXPECT_EQ(lines.size(), 8u);
    EXPECT_EQ(outcome_text(*outcome), "down 1 up 1 moved 0 removed 0 pushed 3 conflicts []");
}

INSTANTIATE_TEST_SUITE_P(Servers, MendedPass,
                         ::testing::Values(LocalDavServer::Kind::Apache,
                                           LocalDavServer::Kind::Rclone),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace vantorel::test
