#pragma once

#include <filesystem>
#include <string_view>

#include "error/app_error.hpp"

namespace vantorel::sync {

// The local counterpart under `sync_root` of a drive path inside `zone`.
// Pure: nothing on disk is looked at. A path outside the zone, or with a
// segment that the file system would read as something else (".", "..", a
// NUL byte), is a Protocol error.
Result<std::filesystem::path> local_path_for(const std::filesystem::path& sync_root,
                                             std::string_view zone, std::string_view drive_path);

}  // namespace vantorel::sync
