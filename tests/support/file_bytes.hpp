#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::test {

// The whole of a file's bytes; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& file);

// Replaces a file's bytes, leaving its modification time to the system (the sync tests set
// their own with write_file of sync_tree.hpp).
void write_bytes(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vantorel::test
