/*
 * Points the program's log at test.log in a temporary directory of its own for the object's
 * lifetime, and reads it back for assertions. The destructor re-initialises the log with default
 * options.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "log/log.hpp"
#include "support/file_bytes.hpp"

namespace vantorel::test {

LogCapture::LogCapture() {
    // A failed init is recorded as a test failure instead of being thrown. 1 << 22 is 4194304
    // bytes.
    EXPECT_TRUE(log::init({.to_stdout = false, .file = path(), .max_file_bytes = 1 << 22}));
}

LogCapture::~LogCapture() {
    (void)log::init({});
}

std::string LogCapture::text() const {
    // Empty until the first line is logged.
    return std::filesystem::exists(path()) ? read_bytes(path()) : std::string();
}

std::size_t LogCapture::lines_with(std::string_view needle) const {
    std::istringstream lines(text());
    std::size_t found = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos) {
            ++found;
        }
    }
    return found;
}

}  // namespace vantorel::test
