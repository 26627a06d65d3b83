// What a power cut may keep of a first download. A kill keeps the page cache, so the crash
// test cannot see this: the order of the flushes, renames and record writes of a real pass
// can. Each downloaded file must be flushed before it takes its name, and its folder flushed
// after the rename and before the row that claims the file is written, so that no file
// system may keep the row and lose the name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/sync_dav_server.hpp"
#include "support/sync_tree.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

// One traced call: the line where it began and the line where it returned.
struct Call {
    std::string name;
    std::string fd_path;             // the file or folder of its first argument
    std::vector<std::string> names;  // its quoted arguments
    std::size_t start = 0;
    std::size_t end = 0;
};

// Reads strace's output of `-f -y`: calls cut by another thread's ("<unfinished ...>" then
// "<... name resumed>") are joined, by thread.
std::vector<Call> read_calls(const fs::path& trace) {
    static const std::regex line_re(R"(^(\d+)\s+(.*)$)");
    static const std::regex call_re(R"(^(\w+)\((\d+)<([^>]*)>(.*)$)");
    static const std::regex resumed_re(R"(^<\.\.\. (\w+) resumed>)");
    static const std::regex quoted_re(R"q("([^"]*)")q");
    std::vector<Call> calls;
    std::map<std::string, Call> open_by_thread;
    std::ifstream in(trace);
    std::string line;
    for (std::size_t index = 0; std::getline(in, line); ++index) {
        std::smatch m;
        if (!std::regex_match(line, m, line_re)) {
            continue;
        }
        const std::string thread = m[1];
        const std::string text = m[2];
        std::smatch c;
        if (std::regex_search(text, c, resumed_re)) {
            if (auto found = open_by_thread.find(thread); found != open_by_thread.end()) {
                found->second.end = index;
                calls.push_back(std::move(found->second));
                open_by_thread.erase(found);
            }
            continue;
        }
        if (!std::regex_match(text, c, call_re)) {
            continue;
        }
        Call call{c[1], c[3], {}, index, index};
        const std::string rest = c[4];
        for (auto it = std::sregex_iterator(rest.begin(), rest.end(), quoted_re);
             it != std::sregex_iterator(); ++it) {
            call.names.push_back((*it)[1]);
        }
        if (text.find("<unfinished ...>") != std::string::npos) {
            open_by_thread[thread] = std::move(call);
        } else {
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

int run_traced(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PassFlushOrder, EachFileAndThenItsFolderAreFlushedBeforeItsRow) {
    auto server = LocalDavServer::start(LocalDavServer::Kind::Apache);
    if (!server) {
        GTEST_SKIP() << "apache is not available";
    }
    Tree tree{{"d0", kFolder}, {"d1", kFolder}, {"top.txt", "au sommet"}};
    std::set<std::string> expected{"top.txt"};
    for (int i = 0; i < 12; ++i) {
        const std::string path = "d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt";
        tree[path] = std::string(static_cast<std::size_t>(1 + i * 300), 'a' + static_cast<char>(i));
        expected.insert(path);
    }
    write_tree(server->root() / "Zone", tree);
    server->share();
    TempDir local;
    TempDir record;
    const fs::path root = fs::canonical(local.path());
    const fs::path records = fs::canonical(record.path());
    const fs::path trace = records / "trace";

    const int status =
        run_traced({"strace", "-f", "-qq", "-y", "-s", "256", "-o", trace.string(), "-e",
                    "trace=fsync,fdatasync,rename,renameat,renameat2,pwrite64", VANTOREL_PASS_CHILD,
                    server->base_url(), server->user(), server->password(), "/Zone", root.string(),
                    (records / "state.db").string()});
    if (status == -1 || !fs::exists(trace) || fs::file_size(trace) == 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    ASSERT_EQ(status, 0) << "the pass failed";
    EXPECT_EQ(read_tree(root), tree);

    const std::vector<Call> calls = read_calls(trace);
    std::set<std::string> renamed;
    for (const Call& rename : calls) {
        if (!rename.name.starts_with("rename") || rename.names.size() < 2 ||
            !rename.names[0].ends_with(".vantorel-part")) {
            continue;
        }
        const fs::path folder = rename.fd_path;
        const fs::path partial = folder / rename.names[0];
        const fs::path target = folder / rename.names[1];
        const std::string shown = target.lexically_relative(root).string();
        renamed.insert(shown);

        bool data_flushed = false;
        std::optional<std::size_t> folder_flushed;  // where the first flush after it returned
        std::optional<std::size_t> row_written;     // where the first record write after it began
        for (const Call& other : calls) {
            if ((other.name == "fdatasync" || other.name == "fsync") &&
                other.fd_path == partial.string() && other.end < rename.start) {
                data_flushed = true;
            }
            if (other.name == "fsync" && other.fd_path == folder.string() &&
                other.start > rename.end && (!folder_flushed || other.end < *folder_flushed)) {
                folder_flushed = other.end;
            }
            if (other.name == "pwrite64" && other.fd_path.starts_with(records.string()) &&
                other.start > rename.end && (!row_written || other.start < *row_written)) {
                row_written = other.start;
            }
        }
        EXPECT_TRUE(data_flushed) << shown << ": renamed before its data was flushed";
        ASSERT_TRUE(row_written) << shown << ": no row written after it";
        EXPECT_TRUE(folder_flushed && *folder_flushed < *row_written)
            << shown << ": its row was written before its folder was flushed after the rename";
    }
    EXPECT_EQ(renamed, expected);
}

}  // namespace
}  // namespace vantorel::test
