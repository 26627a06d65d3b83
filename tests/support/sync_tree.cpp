/*
 * Test helpers that turn folders on disk into Tree maps and back, and apply single changes (Op) to
 * either the server's zone folder or the local root. Every file written gets its own modification
 * time from next_mtime, so a sync pass can tell writes apart by stamp; a copy keeps its source's
 * time instead. mask_times rewrites conflict-time text, so expected names do not depend on the
 * clock.
 */
#include "support/sync_tree.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time to the same whole second; a failure throws with the path in
// the message.
void set_mtime(const fs::path& path, std::int64_t mtime) {
    ::utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    if (::utime(path.c_str(), &times) != 0) {
        throw std::runtime_error("utime " + path.string());
    }
}

}  // namespace

// A process-wide atomic counter. Each call returns 100 more than the previous one, so the second
// call gives the start value plus 100, and no two calls share a stamp, even across threads.
std::int64_t next_mtime() {
    static std::atomic<std::int64_t> next{1'600'000'000};
    return next.fetch_add(100);
}

Tree read_tree(const fs::path& root) {
    Tree tree;
    std::error_code ec;
    // A missing root, or a file where the root should be, gives an empty tree instead of an error.
    if (!fs::is_directory(root, ec)) {
        return tree;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Keys are relative to root: a file root/a/b.txt becomes "a/b.txt", and its folder "a"
        // gets its own entry with no content.
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_directory()) {
            tree[rel] = std::nullopt;
        } else {
            // Files are read in binary mode, so the bytes compare exactly with the test's strings.
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            tree[rel] = content.str();
        }
    }
    return tree;
}

void write_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    set_mtime(file, next_mtime());
}

void write_tree(const fs::path& root, const Tree& tree) {
    // Root is created even for an empty tree. write_file creates each file's parents itself, so
    // the map's order does not matter.
    fs::create_directories(root);
    for (const auto& [rel, content] : tree) {
        // A value means file content; no value (kFolder) means a folder, which may be empty.
        if (content) {
            write_file(root / rel, *content);
        } else {
            fs::create_directories(root / rel);
        }
    }
}

Op server_write(std::string path, std::string content) {
    return {Op::Side::Server, Op::Kind::Write, std::move(path), std::move(content)};
}
Op local_write(std::string path, std::string content) {
    return {Op::Side::Local, Op::Kind::Write, std::move(path), std::move(content)};
}
Op server_mkdir(std::string path) {
    return {Op::Side::Server, Op::Kind::Mkdir, std::move(path), {}};
}
Op local_mkdir(std::string path) {
    return {Op::Side::Local, Op::Kind::Mkdir, std::move(path), {}};
}
Op server_remove(std::string path) {
    return {Op::Side::Server, Op::Kind::Remove, std::move(path), {}};
}
Op local_remove(std::string path) {
    return {Op::Side::Local, Op::Kind::Remove, std::move(path), {}};
}
Op local_rename(std::string from, std::string to) {
    return {Op::Side::Local, Op::Kind::Rename, std::move(from), std::move(to)};
}
Op local_copy(std::string from, std::string to) {
    return {Op::Side::Local, Op::Kind::Copy, std::move(from), std::move(to)};
}

// The side picks the base folder. An empty path targets the base itself, so a Remove with ""
// deletes the whole zone or local root.
void apply(const Op& op, const fs::path& server_zone, const fs::path& local_root) {
    const fs::path base = op.side == Op::Side::Server ? server_zone : local_root;
    const fs::path target = op.path.empty() ? base : base / op.path;
    switch (op.kind) {
        case Op::Kind::Write:
            write_file(target, op.arg);
            break;
        case Op::Kind::Mkdir:
            fs::create_directories(target);
            break;
        case Op::Kind::Remove:
            fs::remove_all(target);
            break;
        case Op::Kind::Rename:
            // The destination's parents are created first. fs::rename keeps the file's size and
            // time, as the header promises for local_rename.
            fs::create_directories((base / op.arg).parent_path());
            fs::rename(target, base / op.arg);
            break;
        case Op::Kind::Copy: {
            // The source's time is read before copying and then set on the copy, so copy and
            // original match in content, size and second. copy_file with default options throws if
            // the destination already exists.
            struct stat st {};
            ::stat(target.c_str(), &st);
            fs::copy_file(target, base / op.arg);
            set_mtime(base / op.arg, st.st_mtim.tv_sec);
            break;
        }
    }
}

std::string mask_times(const std::string& text) {
    // Matches four digits, dash, two digits, dash, two digits, a space, two digits, "h", two
    // digits. Every match is replaced by "T", so "x (conflit L YYYY-MM-DD HHhMM).txt" with real
    // digits becomes "x (conflit L T).txt".
    static const std::regex time(R"(\d{4}-\d{2}-\d{2} \d{2}h\d{2})");
    return std::regex_replace(text, time, "T");
}

// Only the keys are masked; contents stay as they are. Two keys that differ only in their times
// become one key, and the one visited later in map order wins.
Tree mask_times(const Tree& tree) {
    Tree out;
    for (const auto& [rel, content] : tree) {
        out[mask_times(rel)] = content;
    }
    return out;
}

}  // namespace vantorel::test
