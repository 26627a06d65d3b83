// Two devices on one zone of a real server, where the only thing that tells a
// file's versions apart, or a moved file from a new one, is what the file
// system gives below the second: its nanoseconds, its change time, its inode.
// Every version nobody replaced ends somewhere, no file holds bytes nobody
// wrote, the devices come to agree, and a move goes out as a MOVE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_proxy.hpp"
#include "support/sync_pass_bench.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

// Writes in place, as an editor that truncates and saves does: the inode stays.
void rewrite(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

struct timespec mtime_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mtim;
}

// Gives `file` the modification time `second` with the nanoseconds it has now:
// a write within that second.
void within_second(const fs::path& file, std::int64_t second) {
    struct timespec times[2] = {{0, UTIME_OMIT}, mtime_of(file)};
    times[1].tv_sec = second;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// The second device: a local folder and a record of its own, on the same server.
class Device {
  public:
    explicit Device(PassBench& bench) {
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
        ctx_.device_name = "Poste B";
        ctx_.events = std::make_shared<RecordingEvents>();
    }
    const fs::path& root() const { return root_; }
    Result<sync::PassOutcome> pass() { return sync::sync_pass(ctx_); }

  private:
    TempDir dir_;
    fs::path root_;
    sync::SyncContext ctx_;
};

class TwoDevices : public ::testing::TestWithParam<LocalDavServer::Kind> {
  public:
    void SetUp() override {
        bench_ = std::make_unique<PassBench>(GetParam());
        if (!bench_->ready()) {
            GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
        }
        // Device A's requests pass a proxy that keeps their methods, as the server's log would.
        proxy_ = std::make_unique<FaultProxy>(bench_->server().base_url());
        proxy_->set_before([this](const HttpRequest& request) {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.method);
        });
        ASSERT_TRUE(bench_->reach_through(proxy_->url()));
        b_ = std::make_unique<Device>(*bench_);
    }
    void TearDown() override {
        if (proxy_) {
            proxy_->set_before({});
        }
    }

    PassBench& a() { return *bench_; }
    Device& b() { return *b_; }
    fs::path zone() const { return bench_->server_zone(); }

    // Writes a new version in a device's copy.
    void write(const fs::path& file, const std::string& content) {
        fs::create_directories(file.parent_path());
        if (fs::exists(file)) {
            superseded_.insert(read_one(file));
        }
        written_.insert(content);
        rewrite(file, content);
    }
    static std::string read_one(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A's requests since the last call, by method.
    std::map<std::string, int> requests_of_a() {
        std::lock_guard lock(mutex_);
        std::map<std::string, int> counts;
        for (const auto& method : requests_) {
            ++counts[method];
        }
        requests_.clear();
        return counts;
    }
    void pass_a() {
        auto on_a = a().pass();
        ASSERT_TRUE(on_a.has_value()) << "A: " << on_a.error().message();
    }
    void pass_b() {
        auto on_b = b().pass();
        ASSERT_TRUE(on_b.has_value()) << "B: " << on_b.error().message();
    }

    // Passes of A and B in turn until a round where neither does anything.
    void converge(int rounds = 5) {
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

    // The three trees agree, hold every version nobody replaced and nothing else.
    void expect_agreement() {
        const Tree server = read_tree(zone());
        EXPECT_EQ(a().local_tree(), server);
        EXPECT_EQ(read_tree(b().root()), server);
        std::multiset<std::string> held;
        for (const auto& [path, content] : server) {
            if (content) {
                held.insert(*content);
                EXPECT_TRUE(written_.contains(*content))
                    << path << " holds bytes nobody wrote: " << content->substr(0, 40);
            }
        }
        for (const auto& version : written_) {
            if (!superseded_.contains(version)) {
                EXPECT_TRUE(held.contains(version)) << "lost the version " << version;
            }
        }
    }

    // Ten files of one size, all dated within one second, in `folder` of A.
    std::vector<std::string> ten_alike(const fs::path& folder) {
        std::vector<std::string> names;
        std::int64_t second = 0;
        for (int i = 0; i < 10; ++i) {
            const std::string name = fmt::format("note {}.txt", i);
            write(folder / name, fmt::format("note number {} ", i));
            if (second == 0) {
                second = mtime_of(folder / name).tv_sec;
            }
            within_second(folder / name, second);
            names.push_back(name);
        }
        return names;
    }

    std::unique_ptr<PassBench> bench_;
    std::unique_ptr<FaultProxy> proxy_;
    std::unique_ptr<Device> b_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::set<std::string> written_;
    std::set<std::string> superseded_;
};

// A program that saves a file right after it arrives (or right after it was
// sent), in place, with the same size, within the same second.
TEST_P(TwoDevices, ASameSecondRewriteAfterADownloadOrAnUploadIsSent) {
    write(b().root() / "always.txt", "always here");
    converge();
    struct Case {
        std::string name;
        bool downloaded;  // the file came to A from B, else A sent it
    };
    for (const Case& c : {Case{"download", true}, Case{"upload", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<fs::path> files;
        for (int i = 0; i < 6; ++i) {
            const std::string name = fmt::format("{} {}.txt", c.name, i);
            write((c.downloaded ? b().root() : a().local_root()) / name,
                  fmt::format("first of {} {}", c.name, i));
            files.push_back(a().local_root() / name);
        }
        if (c.downloaded) {
            pass_b();
        }
        pass_a();
        for (std::size_t i = 0; i < files.size(); ++i) {
            ASSERT_TRUE(fs::exists(files[i]));
            const std::int64_t second = mtime_of(files[i]).tv_sec;
            write(files[i], fmt::format("again of {} {}", c.name, i));
            within_second(files[i], second);
        }
        // The server's listing dates its versions in whole seconds: B tells A's upload from
        // its own only once it lands in a later second (a side this test is not about).
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        converge();
        expect_agreement();
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(read_one(b().root() / files[i].filename()),
                      fmt::format("again of {} {}", c.name, i));
        }
    }
}

// A file saved again in the same tick of the system's clock as its download bears the
// same stamp to the nanosecond: here the record is made to hold the new stamp, as such a
// clock leaves it. Only the content tells, against the digest kept with the row.
TEST_P(TwoDevices, AStampThatCannotTellIsConfirmedByContent) {
    write(b().root() / "always.txt", "always here");
    write(b().root() / "f.txt", "first version");
    write(b().root() / "g.txt", "other version");
    pass_b();
    pass_a();
    const std::string f = std::string(kZone) + "/f.txt";
    const std::string g = std::string(kZone) + "/g.txt";
    auto rows = a().rows();
    ASSERT_TRUE(rows[f].local_detail.has_value());
    // Downloaded within the second of their stamps: their rows keep a digest.
    EXPECT_FALSE(rows[f].local_detail->digest.empty());
    ASSERT_TRUE(rows[g].local_detail.has_value());
    EXPECT_FALSE(rows[g].local_detail->digest.empty());

    write(a().local_root() / "f.txt", "again version");
    struct stat st {};
    ASSERT_EQ(::stat((a().local_root() / "f.txt").c_str(), &st), 0);
    state::StateEntry row = rows[f];
    row.local_size = st.st_size;
    row.local_mtime = st.st_mtim.tv_sec;
    row.local_detail->mtime_ns = st.st_mtim.tv_nsec;
    row.local_detail->ctime = st.st_ctim.tv_sec;
    row.local_detail->ctime_ns = st.st_ctim.tv_nsec;
    ASSERT_TRUE(a().db().upsert(row).has_value());
    // Later, so that g's second is past and its stamp tells from then on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    requests_of_a();
    pass_a();
    const auto requests = requests_of_a();
    EXPECT_EQ(requests.contains("PUT") ? requests.at("PUT") : 0, 1) << "f alone is sent";
    rows = a().rows();
    ASSERT_TRUE(rows[g].local_detail.has_value());
    EXPECT_TRUE(rows[g].local_detail->digest.empty()) << "g confirmed";
    converge();
    expect_agreement();
    EXPECT_EQ(read_one(b().root() / "f.txt"), "again version");
}

TEST_P(TwoDevices, TenFilesOfOneSizeAndSecondMovedToAnotherFolderAreMoves) {
    write(a().local_root() / "d" / "stays.txt", "stays in d");
    write(a().local_root() / "e" / "was here.txt", "was in e");
    const auto names = ten_alike(a().local_root() / "d");
    converge();
    for (const auto& name : names) {
        fs::rename(a().local_root() / "d" / name, a().local_root() / "e" / name);
    }
    requests_of_a();
    pass_a();
    const auto requests = requests_of_a();
    EXPECT_EQ(requests.contains("MOVE") ? requests.at("MOVE") : 0, 10);
    EXPECT_FALSE(requests.contains("PUT"));
    EXPECT_FALSE(requests.contains("DELETE"));
    converge();
    expect_agreement();
    for (const auto& name : names) {
        EXPECT_TRUE(fs::exists(b().root() / "e" / name)) << name;
    }
}

TEST_P(TwoDevices, AFolderOfSuchFilesRenamedIsOneMove) {
    write(a().local_root() / "always.txt", "always here");
    const auto names = ten_alike(a().local_root() / "d" / "sub");
    write(a().local_root() / "d" / "top.txt", "at the top of d");
    converge();
    fs::rename(a().local_root() / "d", a().local_root() / "renamed");
    requests_of_a();
    pass_a();
    const auto requests = requests_of_a();
    EXPECT_EQ(requests.contains("MOVE") ? requests.at("MOVE") : 0, 1);
    EXPECT_FALSE(requests.contains("PUT"));
    EXPECT_FALSE(requests.contains("DELETE"));
    converge();
    expect_agreement();
    EXPECT_FALSE(fs::exists(b().root() / "d"));
    EXPECT_TRUE(fs::exists(b().root() / "renamed" / "sub" / names.front()));
}

// The zone holds one folder; A renames it while B runs: nothing B recorded is
// left under its name on the server, yet it is all there, moved.
TEST_P(TwoDevices, TheZonesOnlyFolderRenamedLeavesTheOtherDeviceRunning) {
    const auto names = ten_alike(a().local_root() / "d");
    converge();
    // The user renames it later: whatever A sends now bears another second on the server
    // than what B recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    fs::rename(a().local_root() / "d", a().local_root() / "renamed");
    pass_a();
    pass_b();
    converge();
    expect_agreement();
    EXPECT_TRUE(fs::exists(b().root() / "renamed" / names.back()));
}

INSTANTIATE_TEST_SUITE_P(Servers, TwoDevices,
                         ::testing::Values(LocalDavServer::Kind::Apache,
                                           LocalDavServer::Kind::Nginx,
                                           LocalDavServer::Kind::Rclone),
                         [](const auto& info) { return kind_name(info.param); });

}  // namespace
}  // namespace vantorel::test
