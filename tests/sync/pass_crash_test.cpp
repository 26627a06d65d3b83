// A first pass killed at random points, again and again: after each kill every row of the
// record must describe the file on disk, byte for byte the server's, and the passes that
// follow must bring both trees together. The engine runs in a process of its own, killed with
// SIGKILL: nothing of it gets a chance to tidy up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/state_db.hpp"
#include "support/sync_dav_server.hpp"
#include "support/sync_tree.hpp"
#include "support/temp_dir.hpp"
#include "sync/local_path.hpp"

extern char** environ;

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCrashZone = "/Zone";
constexpr int kFiles = 2000;
constexpr int kFolders = 20;
constexpr int kKills = 20;

// The engine's process, its standard output read line by line.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        read_end_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VANTOREL_PASS_CHILD));
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, VANTOREL_PASS_CHILD, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (read_end_ >= 0) {
            ::close(read_end_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line, none at the end of the output.
    std::optional<std::string> line() {
        while (true) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return text;
            }
            char buffer[4096];
            const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::nullopt;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void kill() { ::kill(pid_, SIGKILL); }

    // The exit status, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int read_end_ = -1;
    std::string pending_;
};

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class PassCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = LocalDavServer::start(LocalDavServer::Kind::Apache);
        if (!server_) {
            GTEST_SKIP() << "apache is not available";
        }
        Tree tree;
        for (int i = 0; i < kFiles; ++i) {
            const std::string folder = "dossier " + std::to_string(i % kFolders);
            tree[folder] = kFolder;
            // Sizes from 1 byte to a few KiB, each content its own.
            tree[folder + "/fichier " + std::to_string(i) + ".txt"] =
                std::string(1 + (i * 37) % 5000, static_cast<char>('a' + i % 26)) +
                std::to_string(i);
        }
        write_tree(server_zone(), tree);
        server_->share();
        local_root_ = local_dir_.path() / "racine";
        fs::create_directories(local_root_);
        record_ = db_dir_.path() / "state.db";
    }

    fs::path server_zone() const { return server_->root() / "Zone"; }

    std::vector<std::string> child_args() const {
        return {server_->base_url(), server_->user(), server_->password(),
                kCrashZone,          local_root_,     record_};
    }

    // Every row names what lies on disk: a folder for a folder's row; for a file's row, a
    // file of the recorded size and time holding the server's bytes.
    void expect_rows_match_disk(const std::string& when) {
        auto db = state::StateDb::open(record_);
        ASSERT_TRUE(db) << when << ": " << db.error().message();
        auto rows = (*db)->load_all();
        ASSERT_TRUE(rows) << when << ": " << rows.error().message();
        for (const auto& row : *rows) {
            auto local = sync::local_path_for(local_root_, kCrashZone, row.path);
            ASSERT_TRUE(local) << when << ": " << row.path;
            struct stat info {};
            ASSERT_EQ(::stat(local->c_str(), &info), 0)
                << when << ": the row of " << row.path << " names nothing on disk";
            if (row.is_dir) {
                EXPECT_TRUE(S_ISDIR(info.st_mode)) << when << ": " << row.path;
                continue;
            }
            ASSERT_TRUE(S_ISREG(info.st_mode)) << when << ": " << row.path;
            EXPECT_EQ(row.local_size, info.st_size) << when << ": " << row.path;
            EXPECT_EQ(row.local_mtime, info.st_mtim.tv_sec) << when << ": " << row.path;
            const fs::path remote = server_->root() / row.path.substr(1);
            EXPECT_EQ(read_bytes(*local), read_bytes(remote))
                << when << ": the row of " << row.path << " claims a file that is not whole";
        }
    }

    std::unique_ptr<LocalDavServer> server_;
    TempDir local_dir_;
    TempDir db_dir_;
    fs::path local_root_;
    fs::path record_;
};

TEST_F(PassCrash, RowsMatchTheirFilesAfterEachKillAndTheTreesConverge) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Up to 80 completed steps per round keeps all 20 kills inside the 2,000-file pass; the
    // pause after the last one lands the kill anywhere inside the step that follows.
    std::uniform_int_distribution<int> steps(0, 80);
    std::uniform_int_distribution<int> pause_us(0, 3000);
    int completed = 0;
    for (int round = 1; round <= kKills; ++round) {
        Child child(child_args());
        ASSERT_TRUE(child.started()) << VANTOREL_PASS_CHILD;
        const int target = steps(random);
        for (int seen = 0; seen < target; ++seen) {
            auto line = child.line();
            ASSERT_TRUE(line) << "round " << round << ": the pass ended before its kill";
            ASSERT_EQ(*line, "activity");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        child.kill();
        child.wait();
        completed += target;
        expect_rows_match_disk("after kill " + std::to_string(round));
        if (HasFatalFailure()) {
            return;
        }
    }
    ASSERT_LT(completed, kFiles) << "every kill must fall inside the first pass";

    // Restarted without a kill: the pass finishes, and the next one has nothing left to do.
    for (const char* expected :
         std::initializer_list<const char*>{nullptr, "downloaded 0 uploaded 0"}) {
        Child child(child_args());
        ASSERT_TRUE(child.started());
        std::optional<std::string> last;
        while (auto line = child.line()) {
            last = line;
        }
        ASSERT_EQ(child.wait(), 0);
        ASSERT_TRUE(last);
        if (expected != nullptr) {
            EXPECT_EQ(*last, expected);
        } else {
            EXPECT_TRUE(last->starts_with("downloaded ")) << *last;
        }
    }
    expect_rows_match_disk("after the passes that follow");
    // A partial file left by a kill is taken up again by the download of its file.
    const Tree server = read_tree(server_zone());
    EXPECT_EQ(read_tree(local_root_), server);
    auto db = state::StateDb::open(record_);
    ASSERT_TRUE(db);
    auto rows = (*db)->load_all();
    ASSERT_TRUE(rows);
    std::set<std::string> recorded;
    for (const auto& row : *rows) {
        recorded.insert(row.path);
    }
    for (const auto& [path, content] : server) {
        EXPECT_TRUE(recorded.contains(std::string(kCrashZone) + "/" + path)) << path;
    }
}

}  // namespace
}  // namespace vantorel::test
