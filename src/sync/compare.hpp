#pragma once

#include <filesystem>
#include <string>

#include "error/app_error.hpp"

namespace vantorel::sync {

// How a file fetched from the server relates to a local file, byte for byte.
enum class ContentRelation {
    Same,          // the same bytes
    StrictPrefix,  // the fetched file is shorter and the local file begins with it
    Different,
};

// Reads both files side by side. Neither open follows a symbolic link or waits
// on a pipe; anything that is not a regular file compares as Different.
// A file that cannot be read fails with Other "lecture de {} : {}".
Result<ContentRelation> compare_contents(const std::filesystem::path& fetched,
                                         const std::filesystem::path& local);

// The same for two files of the folder open as `folder_fd` (shown as
// `folder` in error texts), each opened relative to it.
Result<ContentRelation> compare_contents_in(int folder_fd, const std::filesystem::path& folder,
                                            const std::string& fetched, const std::string& local);

}  // namespace vantorel::sync
