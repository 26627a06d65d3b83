// Two devices and a third writer on one zone of a real server, each request of
// device A passing a proxy that lets the others act while A waits for an answer:
// every version someone wrote and nobody replaced in their own copy ends
// somewhere (under its name or as a conflict copy), nothing else does, and the
// three trees come to agree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/cut_relay.hpp"
#include "support/fault_proxy.hpp"
#include "support/sync_pass_bench.hpp"
#include "sync/transfer.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& file) {
    const Tree one = read_tree(file.parent_path());
    const auto it = one.find(file.filename().string());
    return it != one.end() && it->second ? *it->second : std::string();
}

// The second device: a local folder and a record of its own, on the same server.
class Device {
  public:
    Device(PassBench& bench, const std::string& name) {
        root_ = dir_.path() / "Drive";
        fs::create_directories(root_);
        ctx_ = bench.ctx();
        auto db = state::StateDb::open(dir_.path() / "state.db");
        EXPECT_TRUE(db.has_value());
        auto client = webdav::WebDavClient::create(bench.server().base_url(), bench.server().user(),
                                                   bench.server().password());
        EXPECT_TRUE(client.has_value());
        ctx_.client = std::make_shared<webdav::WebDavClient>(*client);
        ctx_.db = *db;
        ctx_.generation = (*db)->generation();
        ctx_.sync_root = root_;
        ctx_.device_name = name;
        ctx_.events = std::make_shared<RecordingEvents>();
    }
    const fs::path& root() const { return root_; }
    Result<sync::PassOutcome> pass() { return sync::sync_pass(ctx_); }

  private:
    TempDir dir_;
    fs::path root_;
    sync::SyncContext ctx_;
};

// Every version written, and those that a writer replaced or deleted in its own copy.
class Versions {
  public:
    // Writes `content` at `file`, replacing what was there in that copy.
    void write(const fs::path& file, const std::string& content) {
        supersede_file(file);
        written_.insert(content);
        write_file(file, content);
    }
    // Notes that `content` replaces what `file` holds, written by the caller.
    void note_rewrite(const fs::path& file, const std::string& content) {
        supersede_file(file);
        written_.insert(content);
    }
    void remove(const fs::path& item) {
        supersede_below(item);
        fs::remove_all(item);
    }
    void rename(const fs::path& from, const fs::path& to) {
        if (from == to) {
            return;
        }
        if (fs::exists(to)) {
            supersede_below(to);
            fs::remove_all(to);
        }
        fs::create_directories(to.parent_path());
        fs::rename(from, to);
    }
    // Every version nobody replaced is in `tree`, and `tree` holds nothing else.
    void expect_kept(const Tree& tree, const std::string& where) const {
        std::multiset<std::string> held;
        for (const auto& [path, content] : tree) {
            if (content) {
                held.insert(*content);
                EXPECT_TRUE(written_.contains(*content))
                    << where << ": " << path << " holds " << content->size()
                    << " bytes nobody wrote: " << content->substr(0, 40);
            }
        }
        for (const auto& version : written_) {
            if (!superseded_.contains(version)) {
                EXPECT_TRUE(held.contains(version))
                    << where << ": lost the version " << version.substr(0, 40);
            }
        }
    }

  private:
    void supersede_file(const fs::path& file) {
        std::error_code ec;
        if (fs::is_regular_file(file, ec)) {
            superseded_.insert(read_file(file));
        }
    }
    void supersede_below(const fs::path& item) {
        std::error_code ec;
        if (fs::is_directory(item, ec)) {
            for (const auto& [rel, content] : read_tree(item)) {
                if (content) {
                    superseded_.insert(*content);
                }
            }
        } else {
            supersede_file(item);
        }
    }

    std::set<std::string> written_;
    std::set<std::string> superseded_;
};

class SharedZone : public ::testing::TestWithParam<LocalDavServer::Kind> {
  public:
    void SetUp() override {
        bench_ = std::make_unique<PassBench>(GetParam());
        if (!bench_->ready()) {
            GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
        }
        proxy_ = std::make_unique<FaultProxy>(bench_->server().base_url());
        ASSERT_TRUE(bench_->reach_through(proxy_->url()));
        hooks_ = std::make_shared<HookedEvents>(bench_->events());
        bench_->ctx().events = hooks_;
        b_ = std::make_unique<Device>(*bench_, "Poste B");
        // Neither side is ever empty: an empty side pauses the passes.
        server_write("always.txt", "always here");
    }
    void TearDown() override {
        if (proxy_) {
            proxy_->set_before({});
        }
    }

    PassBench& a() { return *bench_; }
    Device& b() { return *b_; }
    fs::path zone() const { return bench_->server_zone(); }

    // A write on the server by a third party, dated in the past: a server's tag
    // for it is strong at once.
    void server_write(const std::string& rel, const std::string& content) {
        versions_.write(zone() / rel, content);
        a().server().share();
    }

    // Runs `act` once, before the first request of A that `match` picks is passed on.
    void before_request(std::function<bool(const HttpRequest&)> match, std::function<void()> act) {
        auto done = std::make_shared<bool>(false);
        proxy_->set_before([this, done, match, act](const HttpRequest& request) {
            if (!*done && match(request)) {
                *done = true;
                act();
                a().server().share();
            }
        });
    }
    static std::function<bool(const HttpRequest&)> request_for(std::string method,
                                                               std::string target_end) {
        return [method, target_end](const HttpRequest& request) {
            return request.method == method && request.target.ends_with(target_end);
        };
    }

    // Passes of A and B in turn until a round where neither does anything.
    void converge(int rounds = 5) {
        proxy_->set_before({});
        for (int i = 0; i < rounds; ++i) {
            auto on_a = a().pass();
            ASSERT_TRUE(on_a.has_value()) << "A: " << on_a.error().message();
            auto on_b = b().pass();
            ASSERT_TRUE(on_b.has_value()) << "B: " << on_b.error().message();
            if (*on_a == sync::PassOutcome{} && *on_b == sync::PassOutcome{}) {
                return;
            }
        }
        FAIL() << "no convergence after " << rounds << " rounds";
    }

    // The trees agree and keep every version nobody replaced.
    void expect_agreement() {
        const Tree server = read_tree(zone());
        EXPECT_EQ(a().local_tree(), server);
        EXPECT_EQ(read_tree(b().root()), server);
        versions_.expect_kept(server, "server");
    }

    std::unique_ptr<PassBench> bench_;
    std::unique_ptr<FaultProxy> proxy_;
    std::shared_ptr<HookedEvents> hooks_;
    std::unique_ptr<Device> b_;
    Versions versions_;
};

// A server that keeps If-Match and If-None-Match: a write that crosses another in
// flight can only be held back where the server compares the versions itself.
class ConditionalZone : public SharedZone {};

TEST_P(ConditionalZone, CrossingWritesOfOneFileKeepBothVersions) {
    struct Case {
        std::string name;
        std::function<void(SharedZone&)> meanwhile;  // while A's upload waits
    };
    const std::vector<Case> cases = {
        {"the other device's upload",
         [](SharedZone& t) {
             t.versions_.write(t.b().root() / "f.txt", "edited on B, a little longer");
             auto on_b = t.b().pass();
             ASSERT_TRUE(on_b.has_value()) << on_b.error().message();
         }},
        {"a write on the server",
         [](SharedZone& t) { t.server_write("f.txt", "written on the server, longer still"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_write("f.txt", "first version of " + c.name);
        converge();
        versions_.write(a().local_root() / "f.txt", "edited on A during " + c.name);
        before_request(request_for("PUT", "/f.txt"), [&] { c.meanwhile(*this); });
        auto on_a = a().pass();
        ASSERT_TRUE(on_a.has_value()) << on_a.error().message();
        converge();
        expect_agreement();
    }
}

TEST_P(ConditionalZone, ADeletionOfAFileChangedMeanwhileKeepsTheNewVersion) {
    server_write("f.txt", "first");
    converge();
    versions_.remove(a().local_root() / "f.txt");
    before_request(request_for("DELETE", "/f.txt"),
                   [&] { server_write("f.txt", "changed on the server before the deletion"); });
    auto on_a = a().pass();
    ASSERT_TRUE(on_a.has_value()) << on_a.error().message();
    converge();
    expect_agreement();
    EXPECT_EQ(read_file(zone() / "f.txt"), "changed on the server before the deletion");
}

TEST_P(SharedZone, AFolderDeletedOrRenamedHereKeepsAFileThatArrivedOnTheServer) {
    struct Case {
        std::string name;
        std::function<void(SharedZone&)> local_change;
        std::string request;  // the request of A before which the file arrives
        std::string target;
        std::string lands;  // the folder the file ends in
    };
    const std::vector<Case> cases = {
        {"deleted", [](SharedZone& t) { t.versions_.remove(t.a().local_root() / "d"); }, "DELETE",
         "/d/a.txt", "d"},
        {"renamed",
         [](SharedZone& t) {
             t.versions_.rename(t.a().local_root() / "d", t.a().local_root() / "e");
         },
         // One MOVE of the folder, which takes the file along.
         "MOVE", "/d/", "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_write("d/a.txt", "a file in d, " + c.name);
        converge();
        c.local_change(*this);
        before_request(request_for(c.request, c.target),
                       [&] { server_write("d/new " + c.name, "arrived in d, " + c.name); });
        auto on_a = a().pass();
        ASSERT_TRUE(on_a.has_value()) << on_a.error().message();
        converge();
        expect_agreement();
        EXPECT_EQ(read_file(zone() / c.lands / ("new " + c.name)), "arrived in d, " + c.name);
    }
}

TEST_P(SharedZone, AnotherVersionLandingBeforeTheStatAfterAnUploadIsFetched) {
    server_write("f.txt", "first");
    converge();
    versions_.write(a().local_root() / "f.txt", "sent by A");
    // Right after A's PUT, before A asks the server what it now holds.
    before_request(request_for("PROPFIND", "/f.txt"), [&] {
        server_write("f.txt", "written over A's upload by someone else, longer");
    });
    auto on_a = a().pass();
    ASSERT_TRUE(on_a.has_value()) << on_a.error().message();
    converge();
    expect_agreement();
}

TEST_P(SharedZone, AMoveIntoAFolderTheServerNoLongerHasRecreatesIt) {
    struct Case {
        std::string name;
        bool during_pass;  // the folder goes while A's MOVE waits, else before A's pass
    };
    for (const Case& c : {Case{"before the pass", false}, Case{"during the pass", true}}) {
        SCOPED_TRACE(c.name);
        server_write("x.txt", "moved into d, " + c.name);
        server_write("d/kept.txt", "stays in d, " + c.name);
        converge();
        versions_.remove(zone() / "d");
        versions_.rename(a().local_root() / "x.txt", a().local_root() / "d" / "x.txt");
        if (c.during_pass) {
            fs::create_directories(zone() / "d");
            before_request(request_for("MOVE", "/x.txt"), [&] { fs::remove_all(zone() / "d"); });
        }
        auto on_a = a().pass();
        ASSERT_TRUE(on_a.has_value()) << on_a.error().message();
        converge();
        expect_agreement();
        EXPECT_EQ(read_file(zone() / "d" / "x.txt"), "moved into d, " + c.name);
        versions_.remove(zone() / "d");
        converge();
    }
}

TEST_P(SharedZone, AServerVersionShorterThanTheLocalOneIsAConflictUnlessThisDeviceCutIt) {
    server_write("f.txt", "the shared text, as it was");
    converge();
    // Someone else shortens the file while A adds to it.
    server_write("f.txt", "the shared text");
    versions_.write(a().local_root() / "f.txt", "the shared text, as it was, and more from A");
    converge();
    expect_agreement();
}

// A file overwritten in place, shorter, while it is being sent: the server
// keeps what arrived of the cut request. The file is sent whole, at once or at
// the next pass.
// The new size is none that a cut request leaves (rclone keeps whole buffers of
// it): a version of the same size and second as the one listed cannot be told
// from it by any device.
TEST_P(SharedZone, AFileRewrittenDuringItsOwnUploadIsSentWholeAtTheNextPass) {
    converge();
    const fs::path big = a().local_root() / "big.bin";
    versions_.write(big, std::string(4 * 1024 * 1024, 'o'));
    bool rewritten = false;
    hooks_->on_progress = [&](const sync::Progress& p) {
        if (!rewritten && p.direction == sync::Direction::Up && p.name == "big.bin") {
            rewritten = true;
            versions_.write(big, std::string(1000 * 1000, 'n'));
        }
    };
    // Straight to the server: the proxy would hold the cut request back.
    auto direct = webdav::WebDavClient::create(a().server().base_url(), a().server().user(),
                                               a().server().password());
    ASSERT_TRUE(direct.has_value());
    const auto proxied = a().ctx().client;
    a().ctx().client = std::make_shared<webdav::WebDavClient>(*direct);
    (void)a().pass();  // sends it again at once, or leaves it for the next pass
    hooks_->on_progress = nullptr;
    ASSERT_TRUE(rewritten);
    a().ctx().client = proxied;
    converge();
    expect_agreement();
    EXPECT_TRUE(read_file(zone() / "big.bin") == std::string(1000 * 1000, 'n'))
        << "big.bin is not the file as rewritten";
}

// Writes `content` over `file` in place, as an editor saving over it does: emptied, then
// written block by block.
void rewrite_in_place(const fs::path& file, const std::string& content, std::size_t block = 65536) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t at = 0; at < content.size(); at += block) {
        const std::size_t n = std::min<std::size_t>(block, content.size() - at);
        ASSERT_EQ(::write(fd, content.data() + at, n), static_cast<ssize_t>(n));
    }
    ::close(fd);
}

// The files of `tree` whose names begin with `stem`: a file and its conflict copies.
std::vector<std::string> named_after(const Tree& tree, const std::string& stem) {
    std::vector<std::string> found;
    for (const auto& [rel, content] : tree) {
        if (content && rel.starts_with(stem)) {
            found.push_back(rel);
        }
    }
    return found;
}

// The same on every server, those that keep no conditions and list no tags included.
class UploadZone : public SharedZone {};

// A large file saved over in place while it is being sent: still being written when the
// pass finds it and opens it, or from a different moment of the transfer each time, racing
// the reader or all at once. Whatever the server was sent, the version the writer saved last
// ends as the file everywhere, with no copy of it set aside against itself and no body that
// mixes two versions left anywhere.
TEST_P(UploadZone, AFileRewrittenInPlaceWhileItIsSentNeverLandsTorn) {
    constexpr std::size_t kSize = 20 * 1024 * 1024;
    constexpr int kAttempts = 9;
    enum class Writer { AlreadySaving, Racing, AllAtOnce };
    // Straight to the server: the proxy would hold a cut request back.
    auto direct = webdav::WebDavClient::create(a().server().base_url(), a().server().user(),
                                               a().server().password());
    ASSERT_TRUE(direct.has_value());
    const auto proxied = a().ctx().client;
    converge();
    int failed = 0;
    for (int i = 0; i < kAttempts; ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i));
        const std::string stem = fmt::format("big{}", i);
        const std::string name = stem + ".bin";
        const fs::path big = a().local_root() / name;
        const std::string first = fmt::format("first {} ", i) + std::string(kSize, 'f');
        const std::string second = fmt::format("second {} ", i) + std::string(kSize, 's');
        const auto writer_kind = static_cast<Writer>(i % 3);
        const std::uint64_t percent = static_cast<std::uint64_t>(i) * 13 % 100;
        std::thread writer;
        bool started = false;
        versions_.write(big, first);
        if (writer_kind == Writer::AlreadySaving) {
            // The file was synced, and is being saved over as the pass begins: the pass
            // finds it half written, and opens it while it grows.
            converge();
            started = true;
            versions_.note_rewrite(big, second);
            writer = std::thread([&] { rewrite_in_place(big, second, 4096); });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        hooks_->on_progress = [&](const sync::Progress& p) {
            if (started || p.direction != sync::Direction::Up || p.name != name || !p.total ||
                p.done * 100 < *p.total * percent) {
                return;
            }
            started = true;
            versions_.note_rewrite(big, second);
            if (writer_kind == Writer::Racing) {
                writer = std::thread([&] { rewrite_in_place(big, second); });
            } else {
                rewrite_in_place(big, second);
            }
        };
        a().ctx().client = std::make_shared<webdav::WebDavClient>(*direct);
        (void)a().pass();  // may fail: the file changed under its upload
        hooks_->on_progress = nullptr;
        if (writer.joinable()) {
            writer.join();
        }
        a().ctx().client = proxied;
        ASSERT_TRUE(started);
        converge();  // without the hook
        const Tree server = read_tree(zone());
        const auto held = named_after(server, stem);
        const bool sound = held == std::vector<std::string>{name} && server.at(name) == second &&
                           a().local_tree() == server && read_tree(b().root()) == server;
        if (!sound) {
            ++failed;
            ADD_FAILURE() << "writer " << static_cast<int>(writer_kind) << " at " << percent << " %"
                          << ": the server holds " << held.size() << " file(s) named after " << name
                          << ", " << name << " of "
                          << (server.contains(name) && server.at(name) ? server.at(name)->size()
                                                                       : 0)
                          << " bytes";
        }
        expect_agreement();
        for (const auto& rel : named_after(a().local_tree(), stem)) {
            versions_.remove(a().local_root() / rel);
        }
        converge();
    }
    EXPECT_EQ(failed, 0) << failed << " of " << kAttempts << " attempts left a wrong file";
}

// An upload cut midway (the line failed), then another writer saves a shorter version on
// the server, then the user edits the file here: the server's version is not what this
// device left, so neither version replaces the other.
TEST_P(UploadZone, ACutUploadThenAnotherWritersShorterVersionThenALocalEditKeepsBoth) {
    constexpr std::size_t kSize = 4 * 1024 * 1024;
    server_write("f.bin", "the first version, as everyone has it");
    converge();
    versions_.write(a().local_root() / "f.bin", "sent by A and cut " + std::string(kSize, 'a'));
    CutRelay relay(a().server().base_url(), 1024 * 1024);
    auto cut =
        webdav::WebDavClient::create(relay.url(), a().server().user(), a().server().password());
    ASSERT_TRUE(cut.has_value());
    const auto proxied = a().ctx().client;
    a().ctx().client = std::make_shared<webdav::WebDavClient>(*cut);
    (void)a().pass();  // fails, or finds the server still busy with the cut request
    a().ctx().client = proxied;
    ASSERT_GE(relay.cuts(), 1);
    // Sent now, after the cut upload began, by a writer that waits for the server to be done
    // with it.
    const std::string shorter = "a shorter one, by someone else";
    const fs::path source = b().root().parent_path() / "shorter.txt";
    write_file(source, shorter);
    versions_.note_rewrite(zone() / "f.bin", shorter);
    auto other = webdav::WebDavClient::create(a().server().base_url(), a().server().user(),
                                              a().server().password());
    ASSERT_TRUE(other.has_value());
    for (int tries = 0;; ++tries) {
        localfs::UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        auto put =
            other->put_file(std::move(file), source, std::string(kZone) + "/f.bin", nullptr, {});
        ASSERT_TRUE(put.has_value()) << put.error().message();
        if (!put->locked) {
            break;
        }
        ASSERT_LT(tries, 100) << "the server kept f.bin locked";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    versions_.write(a().local_root() / "f.bin",
                    "edited on A after the cut " + std::string(kSize, 'e'));
    converge();
    expect_agreement();
    EXPECT_EQ(named_after(read_tree(zone()), "f").size(), 2U);
}

// An upload cut midway with nothing changed since: what the server kept of it (rclone keeps
// the bytes it received) is this device's, and the file is sent whole again, never set aside
// against that piece.
TEST_P(UploadZone, ACutUploadWithNothingChangedSinceIsSentWholeAgain) {
    constexpr std::size_t kSize = 4 * 1024 * 1024;
    server_write("f.bin", "the first version, as everyone has it");
    converge();
    versions_.write(a().local_root() / "f.bin", "sent by A and cut " + std::string(kSize, 'a'));
    CutRelay relay(a().server().base_url(), 1024 * 1024);
    auto cut =
        webdav::WebDavClient::create(relay.url(), a().server().user(), a().server().password());
    ASSERT_TRUE(cut.has_value());
    const auto proxied = a().ctx().client;
    a().ctx().client = std::make_shared<webdav::WebDavClient>(*cut);
    (void)a().pass();  // fails, or finds the server still busy with the cut request
    a().ctx().client = proxied;
    ASSERT_GE(relay.cuts(), 1);
    // The server done with the cut request, as any writer finds it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    converge();
    expect_agreement();
    EXPECT_EQ(named_after(read_tree(zone()), "f").size(), 1U);
}

// Random edits, deletions and renames by both devices and on the server, some of
// them landing while A's pass waits for an answer, with a fixed seed: at the end
// every version nobody replaced in their own copy is somewhere, and nothing else.
TEST_P(ConditionalZone, RandomWritesOfTwoDevicesAndTheServerLoseNoVersion) {
    std::mt19937 random(20261216);
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const std::vector<std::string> names = {"f0", "f1", "f2", "f3", "f4", "r/f0", "r/f1", "r/g"};
    int counter = 0;
    // Unique contents of unique sizes: no two versions look alike to a pass.
    auto content = [&](const std::string& who) {
        ++counter;
        return fmt::format("{} v{} ", who, counter) +
               std::string(static_cast<std::size_t>(counter), '.');
    };
    auto files_of = [](const fs::path& root) {
        std::vector<std::string> files;
        for (const auto& [rel, bytes] : read_tree(root)) {
            if (bytes && rel != "always.txt") {
                files.push_back(rel);
            }
        }
        return files;
    };
    // One change by one writer to its own copy: the server's folder, or a device's.
    auto act = [&](const fs::path& root, const std::string& who) {
        const auto files = files_of(root);
        const std::size_t kind = pick(10);
        if (kind < 5 || files.empty()) {
            versions_.write(root / names[pick(names.size())], content(who));
        } else if (kind < 7) {
            versions_.remove(root / files[pick(files.size())]);
        } else if (kind < 9) {
            versions_.rename(root / files[pick(files.size())], root / names[pick(names.size())]);
        } else if (fs::exists(root / "r")) {
            versions_.remove(root / "r");
        }
        a().server().share();
    };
    auto anyone = [&] {
        switch (pick(3)) {
            case 0:
                act(zone(), "serveur");
                break;
            case 1:
                act(b().root(), "B");
                break;
            default: {
                act(b().root(), "B");
                auto on_b = b().pass();
                ASSERT_TRUE(on_b.has_value()) << "B: " << on_b.error().message();
            }
        }
    };
    // A write this server tags weakly (changed within the last second) can be
    // no condition: A lists only once every tag is strong.
    auto direct = webdav::WebDavClient::create(a().server().base_url(), a().server().user(),
                                               a().server().password());
    ASSERT_TRUE(direct.has_value());
    auto weakly_tagged = [&] {
        for (const std::string& folder : {std::string(kZone), std::string(kZone) + "/r"}) {
            auto listing = direct->propfind(folder, 1);
            for (const auto& entry : listing ? *listing : std::vector<webdav::RemoteEntry>{}) {
                if (!entry.is_dir && (!entry.etag || !webdav::is_strong_etag(*entry.etag))) {
                    return true;
                }
            }
        }
        return false;
    };
    converge();
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 8; ++i) {
            switch (pick(3)) {
                case 0:
                    act(a().local_root(), "A");
                    break;
                case 1:
                    act(b().root(), "B");
                    break;
                default:
                    act(zone(), "serveur");
            }
        }
        while (weakly_tagged()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Before one of A's writes or of its reads after a write, the others act.
        const std::size_t at = 1 + pick(4);
        auto seen = std::make_shared<std::size_t>(0);
        proxy_->set_before([&, seen, at](const HttpRequest& request) {
            const bool write = request.method == "PUT" || request.method == "MOVE" ||
                               (request.method == "PROPFIND" && request.header("Depth") == "0");
            if (write && ++*seen == at) {
                anyone();
                anyone();
            }
        });
        // A pass may fail on what changed under it (a folder gone meanwhile);
        // the next one starts from what is there.
        (void)a().pass();
        proxy_->set_before({});
        (void)b().pass();
    }
    converge(8);
    expect_agreement();
}

INSTANTIATE_TEST_SUITE_P(Servers, SharedZone,
                         ::testing::Values(LocalDavServer::Kind::Apache,
                                           LocalDavServer::Kind::Rclone),
                         [](const auto& info) { return kind_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, UploadZone,
                         ::testing::Values(LocalDavServer::Kind::Apache,
                                           LocalDavServer::Kind::Nginx,
                                           LocalDavServer::Kind::Rclone),
                         [](const auto& info) { return kind_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, ConditionalZone, ::testing::Values(LocalDavServer::Kind::Apache),
                         [](const auto& info) { return kind_name(info.param); });

}  // namespace
}  // namespace vantorel::test
