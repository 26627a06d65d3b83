#pragma once

#include <fmt/format.h>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vantorel::log {

enum class Level { Error, Warn, Info, Debug };

struct Config {
    bool to_stdout = true;
    std::optional<std::filesystem::path> file;  // none: standard output only
    std::size_t max_file_bytes = 40000;
};

// Log targets: the module path under which each part of the program logs.
inline constexpr std::string_view kWebdav = "vantorel_drive_lib::webdav";
inline constexpr std::string_view kSync = "vantorel_drive_lib::sync";
inline constexpr std::string_view kWatcher = "vantorel_drive_lib::sync::watcher";
inline constexpr std::string_view kCommands = "vantorel_drive_lib::commands";
inline constexpr std::string_view kConfig = "vantorel_drive_lib::config";
inline constexpr std::string_view kTray = "vantorel_drive_lib::tray";

// Replaces the outputs. Lines below Info are never written. Until init is
// called, lines go to standard output only.
Status init(const Config& config);

// "[2026-01-31][13:05:09][INFO][target] message", in UTC.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    write(Level::Info, target, fmt::format(fmt, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    write(Level::Warn, target, fmt::format(fmt, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    write(Level::Error, target, fmt::format(fmt, std::forward<Args>(args)...));
}
// Debug lines are never written, so they are not even formatted: some stand on
// paths taken once per listing or per file.
template <class... Args>
void debug(std::string_view, fmt::format_string<Args...>, Args&&...) {}

}  // namespace vantorel::log
