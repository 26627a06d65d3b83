#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "error/app_error.hpp"

namespace vantorel::updater {

// The path of the running program's file, as installed. After an update has
// replaced it the kernel still names the old, unlinked file with a
// " (deleted)" suffix, which is dropped so the new file is the one named.
Result<std::filesystem::path> installed_program_path();

// Replaces `target` with `contents` so that, whatever happens, the path names
// either the complete old file or the complete new one: the new file is
// written beside it, flushed, given the old file's permission bits
// (`new_file_mode` when there was none) and renamed over it; then the folder
// is flushed.
Status replace_file_atomically(const std::filesystem::path& target,
                               std::span<const std::uint8_t> contents,
                               unsigned new_file_mode = 0755);

// Installs a verified update package: the new program's executable, checked to
// be an ELF file before it replaces `installed`.
Status install_program(const std::filesystem::path& installed,
                       std::span<const std::uint8_t> package);

}  // namespace vantorel::updater
