#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace vantorel::test {

// Sends the program's log to a file of its own while it lives, then back to standard output.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    // Lines that hold `needle`.
    std::size_t lines_with(std::string_view needle) const;

  private:
    std::filesystem::path path() const { return dir_.path() / "test.log"; }
    TempDir dir_;
};

}  // namespace vantorel::test
