#pragma once

#include <filesystem>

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

}  // namespace vantorel::sync
