// What a power cut may keep of a first download. A kill keeps the page cache, so the crash
// test cannot see this: the order of the flushes, renames and record writes of a real pass
// can. Each downloaded file must be flushed before it takes its name, and its folder flushed
// after the rename and before the row that claims the file is written, so that no file
// system may keep the row and lose the name. Renames into one folder may share one flush.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
    std::vector<std::string> names;  // its quoted arguments (renames only)
    std::string text;                // what follows its first argument (record writes only)
    std::size_t start = 0;
    std::size_t end = 0;
};

// Reads strace's output of `-f -y`: calls cut by another thread's ("<unfinished ...>" then
// "<... name resumed>") are joined, by thread. Read by hand rather than by regular
// expressions: a record write's line holds a whole page.
std::vector<Call> read_calls(const fs::path& trace) {
    static const std::regex quoted_re(R"q("([^"]*)")q");
    std::vector<Call> calls;
    std::map<std::string, Call> open_by_thread;
    std::ifstream in(trace);
    std::string line;
    for (std::size_t index = 0; std::getline(in, line); ++index) {
        const std::size_t space = line.find_first_of(" \t");
        if (space == std::string::npos || space == 0) {
            continue;
        }
        const std::string thread = line.substr(0, space);
        const std::size_t at = line.find_first_not_of(" \t", space);
        if (at == std::string::npos) {
            continue;
        }
        const std::string_view text = std::string_view(line).substr(at);
        if (text.starts_with("<... ")) {
            if (auto found = open_by_thread.find(thread); found != open_by_thread.end()) {
                found->second.end = index;
                calls.push_back(std::move(found->second));
                open_by_thread.erase(found);
            }
            continue;
        }
        // name(FD<path>rest
        std::size_t name_end = 0;
        while (name_end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[name_end])) != 0 ||
                text[name_end] == '_')) {
            ++name_end;
        }
        if (name_end == 0 || name_end >= text.size() || text[name_end] != '(') {
            continue;
        }
        const std::size_t open_path = text.find('<', name_end);
        const std::size_t close_path = text.find(">, ", open_path);
        const std::size_t close_only = text.find(">)", open_path);
        const std::size_t path_end = std::min(close_path, close_only);
        if (open_path == std::string_view::npos || path_end == std::string_view::npos) {
            continue;
        }
        Call call;
        call.name = std::string(text.substr(0, name_end));
        call.fd_path = std::string(text.substr(open_path + 1, path_end - open_path - 1));
        call.start = index;
        call.end = index;
        const std::string rest(text.substr(path_end + 1));
        if (call.name.starts_with("rename")) {
            for (auto it = std::sregex_iterator(rest.begin(), rest.end(), quoted_re);
                 it != std::sregex_iterator(); ++it) {
                call.names.push_back((*it)[1]);
            }
        } else if (call.name == "pwrite64") {
            call.text = rest;
        }
        if (text.find("<unfinished ...>") != std::string_view::npos) {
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

// Each file renamed from its partial file by the first download of `tree`, with where each
// of its steps is in the trace of the pass that made it.
struct Placed {
    std::string path;  // below the local root
    std::string folder;
    bool data_flushed = false;                  // its data flushed before its rename began
    std::size_t renamed = 0;                    // where its rename returned
    std::optional<std::size_t> folder_flushed;  // the first flush of its folder begun after that
    std::optional<std::size_t> row_written;     // the first record write that holds its path
};

// Runs the first download of `tree` from a fresh server zone under strace; none when strace
// or the server cannot run here (the test is then skipped).
std::optional<std::vector<Placed>> traced_first_download(const Tree& tree) {
    auto server = LocalDavServer::start(LocalDavServer::Kind::Apache);
    if (!server) {
        return std::nullopt;
    }
    write_tree(server->root() / "Zone", tree);
    server->share();
    TempDir local;
    TempDir record;
    const fs::path root = fs::canonical(local.path());
    const fs::path records = fs::canonical(record.path());
    const fs::path trace = records / "trace";

    // The whole of each record write, so that the page which first holds a file's path
    // tells where its row was written.
    const int status =
        run_traced({"strace", "-f", "-qq", "-y", "-s", "70000", "-o", trace.string(), "-e",
                    "trace=fsync,fdatasync,rename,renameat,renameat2,pwrite64", VANTOREL_PASS_CHILD,
                    server->base_url(), server->user(), server->password(), "/Zone", root.string(),
                    (records / "state.db").string()});
    if (status == -1 || !fs::exists(trace) || fs::file_size(trace) == 0) {
        return std::nullopt;
    }
    EXPECT_EQ(status, 0) << "the pass failed";
    EXPECT_EQ(read_tree(root), tree);

    const std::vector<Call> calls = read_calls(trace);
    std::vector<Placed> placed;
    for (const Call& rename : calls) {
        if (!rename.name.starts_with("rename") || rename.names.size() < 2 ||
            !rename.names[0].ends_with(".vantorel-part")) {
            continue;
        }
        const fs::path folder = rename.fd_path;
        const fs::path partial = folder / rename.names[0];
        Placed file;
        file.path = (folder / rename.names[1]).lexically_relative(root).string();
        file.folder = folder.string();
        file.renamed = rename.end;
        const std::string row_path = "/Zone/" + file.path;
        for (const Call& other : calls) {
            if ((other.name == "fdatasync" || other.name == "fsync") &&
                other.fd_path == partial.string() && other.end < rename.start) {
                file.data_flushed = true;
            }
            if (other.name == "fsync" && other.fd_path == file.folder && other.start > rename.end &&
                (!file.folder_flushed || other.end < *file.folder_flushed)) {
                file.folder_flushed = other.end;
            }
            if (other.name == "pwrite64" && other.fd_path.starts_with(records.string()) &&
                other.text.find(row_path) != std::string::npos &&
                (!file.row_written || other.start < *file.row_written)) {
                file.row_written = other.start;
            }
        }
        placed.push_back(std::move(file));
    }
    return placed;
}

TEST(PassFlushOrder, EachFileAndThenItsFolderAreFlushedBeforeItsRow) {
    // Files of two folders and of the root, more in one folder than one flush of its names
    // holds.
    Tree tree{{"d0", kFolder}, {"d1", kFolder}, {"top.txt", "au sommet"}};
    std::set<std::string> expected{"top.txt"};
    for (int i = 0; i < 12; ++i) {
        const std::string path = "d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt";
        tree[path] = std::string(static_cast<std::size_t>(1 + i * 300), 'a' + static_cast<char>(i));
        expected.insert(path);
    }
    for (int i = 0; i < 70; ++i) {
        const std::string path = "d1/g" + std::to_string(i) + ".txt";
        tree[path] = std::to_string(i);
        expected.insert(path);
    }
    auto placed = traced_first_download(tree);
    if (!placed) {
        GTEST_SKIP() << "apache or strace is not available";
    }
    std::set<std::string> renamed;
    std::map<std::string, std::size_t> renames_by_folder;
    std::map<std::string, std::set<std::size_t>> flushes_by_folder;
    for (const Placed& file : *placed) {
        renamed.insert(file.path);
        EXPECT_TRUE(file.data_flushed) << file.path << ": renamed before its data was flushed";
        ASSERT_TRUE(file.row_written) << file.path << ": no row written";
        ASSERT_TRUE(file.folder_flushed)
            << file.path << ": its folder not flushed after its rename";
        EXPECT_LT(*file.folder_flushed, *file.row_written)
            << file.path << ": its row was written before its folder was flushed after the rename";
        ++renames_by_folder[file.folder];
        flushes_by_folder[file.folder].insert(*file.folder_flushed);
    }
    EXPECT_EQ(renamed, expected);
    // Each flush of a folder covers every rename into it since the one before: in a folder
    // that many files go to, some flush holds several renames.
    for (const std::string folder : {"d0", "d1"}) {
        const auto found =
            std::find_if(renames_by_folder.begin(), renames_by_folder.end(),
                         [&](const auto& item) { return item.first.ends_with("/" + folder); });
        ASSERT_NE(found, renames_by_folder.end()) << folder;
        EXPECT_LT(flushes_by_folder[found->first].size(), found->second)
            << folder << ": one flush of the folder for each rename into it";
    }
}

}  // namespace
}  // namespace vantorel::test
