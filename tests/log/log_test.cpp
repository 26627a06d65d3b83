/*
 * Checks the text form of a log line and how the log file is capped. format_line builds
 * "[date][time][LEVEL][target] message" in UTC with whole seconds. The file test calls init with a
 * 200-byte limit and edits the file directly between calls. It shows that a line that would pass
 * the limit empties the file first, and that an oversized line is still written whole. It ends by
 * calling init with default options.
 */
#include "log/log.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantorel::log {
namespace {

// Binary mode keeps the bytes as written, so the searches see exactly what the logger produced.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Log, LineFormIsUtcWithBracketedFields) {
    using namespace std::chrono;
    // The 250 ms part does not appear in the expected line, so sub-second time is dropped.
    const auto when = sys_days{2026y / 1 / 5} + 7h + 3min + 9s + 250ms;
    EXPECT_EQ(format_line(Level::Warn, kConfig, "settings.json illisible", when),
              "[2026-01-05][07:03:09][WARN][vantorel_drive_lib::config] settings.json illisible");
    // 29 characters cover the date bracket (12), the time bracket (10) and "[ERROR]" (7).
    EXPECT_EQ(format_line(Level::Error, kSync, "x", when).substr(0, 29),
              "[2026-01-05][07:03:09][ERROR]");
    // An empty message still leaves the space after the target bracket.
    EXPECT_EQ(format_line(Level::Info, kTray, "", when),
              "[2026-01-05][07:03:09][INFO][vantorel_drive_lib::tray] ");
}

TEST(Log, FileStartsAfreshWhenALineWouldPassTheLimit) {
    test::TempDir dir;
    const auto path = dir.path() / "logs" / "vantorel-drive.log";
    ASSERT_TRUE(init({.to_stdout = false, .file = path, .max_file_bytes = 200}));
    info(kSync, "premier");
    const auto first = read_all(path);
    ASSERT_NE(first.find("premier"), std::string::npos);
    // Fill up to 10 bytes short of the limit, then write a line that does not fit.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // 190 bytes leaves 10 before the limit, far less than any formatted line, so the next line
        // cannot fit.
        out << std::string(190, '#');
    }
    ASSERT_TRUE(init({.to_stdout = false, .file = path, .max_file_bytes = 200}));
    info(kSync, "deuxième");
    const auto second = read_all(path);
    // No '#' left means the old content was discarded rather than kept with the new line appended.
    EXPECT_EQ(second.find('#'), std::string::npos);
    EXPECT_NE(second.find("[INFO][vantorel_drive_lib::sync] deuxième\n"), std::string::npos);
    // A line longer than the limit still goes whole into an empty file.
    std::filesystem::remove(path);
    ASSERT_TRUE(init({.to_stdout = false, .file = path, .max_file_bytes = 200}));
    const std::string big(500, 'y');
    // 500 bytes exceeds the 200-byte limit, yet the line is kept whole instead of being cut or
    // dropped.
    warn(kSync, "{}", big);
    EXPECT_NE(read_all(path).find(big + "\n"), std::string::npos);
    debug(kSync, "caché");
    // Debug lines do not reach the file under these options.
    EXPECT_EQ(read_all(path).find("caché"), std::string::npos);
    // Default options stop the logger from writing into this test's directory, which is removed
    // when dir goes out of scope.
    ASSERT_TRUE(init({}));
}

}  // namespace
}  // namespace vantorel::log
