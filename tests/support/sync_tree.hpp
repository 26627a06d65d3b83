#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::test {

// A folder's contents: relative path ("a/b.txt") to the file's bytes, or none
// for a folder.
using Tree = std::map<std::string, std::optional<std::string>>;

inline constexpr std::nullopt_t kFolder = std::nullopt;

// Everything below `root` (nothing when it does not exist).
Tree read_tree(const std::filesystem::path& root);

// Writes the items of `tree` below `root`, each file with a modification time
// of its own, so that no two writes of a test share a stamp.
void write_tree(const std::filesystem::path& root, const Tree& tree);
void write_file(const std::filesystem::path& file, const std::string& content);

// A fresh modification time, later than every one given before.
std::int64_t next_mtime();

// One change made to one side between two passes.
struct Op {
    enum class Kind { Write, Mkdir, Remove, Rename, Copy };
    enum class Side { Server, Local };
    Side side;
    Kind kind;
    std::string path;
    std::string arg;  // content (Write) or destination (Rename, Copy)
};

Op server_write(std::string path, std::string content);
Op local_write(std::string path, std::string content);
Op server_mkdir(std::string path);
Op local_mkdir(std::string path);
Op server_remove(std::string path);
Op local_remove(std::string path);
// Renames keep the file's size and time, as a user's rename does.
Op local_rename(std::string from, std::string to);
// Copies content and time, so that the copy cannot be told from the original.
Op local_copy(std::string from, std::string to);

void apply(const Op& op, const std::filesystem::path& server_zone,
           const std::filesystem::path& local_root);

// Replaces each conflict time ("2026-03-03 14h05") in the names with "T".
std::string mask_times(const std::string& text);
Tree mask_times(const Tree& tree);

}  // namespace vantorel::test
