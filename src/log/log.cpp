/*
 * Routes every log line through one process-wide spdlog logger, which init replaces and current()
 * builds on first use with a standard-output sink. The write function builds the whole line
 * itself, with the UTC time, level and target, and hands it over as the message; the pattern "%v"
 * therefore prints it unchanged. File output goes through TruncatingFileSink, which counts the
 * bytes it has written and starts the file over when the next line would pass the limit. Debug
 * lines are dropped before any formatting.
 */
#include "log/log.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vantorel::log {

namespace {

// Keeps one file under a size limit: a line that would take a non-empty file
// past the limit first deletes it, so the file never holds an older half.
class TruncatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    TruncatingFileSink(std::filesystem::path path, std::size_t limit)
        : path_(std::move(path)), limit_(limit) {}

    // Must run before the sink gets lines. It seeds size_ from the existing file so the limit also
    // counts what earlier runs wrote; a file that cannot be sized counts as empty. Lines are then
    // appended.
    Status open() {
        std::error_code ec;
        if (path_.has_parent_path()) {
            std::filesystem::create_directories(path_.parent_path(), ec);
            if (ec) {
                return fail(AppError::other(fmt::format(
                    "création de {} : {}", path_.parent_path().string(), ec.message())));
            }
        }
        auto size = std::filesystem::file_size(path_, ec);
        size_ = ec ? 0 : static_cast<std::size_t>(size);
        file_.open(path_, std::ios::binary | std::ios::app);
        if (!file_) {
            return fail(AppError::other(fmt::format("ouverture de {}", path_.string())));
        }
        return {};
    }

  protected:
    // Each line counts its newline too. With a limit of 40000 and size_ at 39990, a 10-byte
    // payload has length 11, and 40001 > 40000 empties the file first. A line longer than the
    // limit is still written whole when the file is empty.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view line(msg.payload.data(), msg.payload.size());
        const std::size_t length = line.size() + 1;
        if (size_ > 0 && size_ + length > limit_) {
            file_.close();
            std::error_code ec;
            // A failed removal is ignored; the trunc open below empties the file either way.
            std::filesystem::remove(path_, ec);
            file_.open(path_, std::ios::binary | std::ios::trunc);
            size_ = 0;
        }
        file_ << line << '\n';
        // Flushed on every line so each line is on disk before the next call.
        file_.flush();
        size_ += length;
    }
    void flush_() override { file_.flush(); }

  private:
    std::filesystem::path path_;
    std::size_t limit_;
    std::size_t size_ = 0;
    std::ofstream file_;
};

// g_mutex guards only g_logger. Callers copy the shared_ptr under it and log outside it, so init
// can swap loggers while another thread still writes through the old one.
std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>("vantorel", sinks.begin(), sinks.end());
    // Only the payload is printed, because format_line already built the prefix; flush_on(info)
    // flushes every line that passes the level.
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    return logger;
}

std::shared_ptr<spdlog::logger> current() {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_logger) {
        g_logger = make_logger({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
    }
    return g_logger;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
    }
    // Reached only for a value outside the enumerators.
    return "INFO";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
    }
    return spdlog::level::info;
}

}  // namespace

// Sinks are built before the lock is taken. If the file cannot be opened, the error is returned
// and the previous logger stays. With no stdout and no file, the new logger has no sinks and lines
// go nowhere.
Status init(const Config& config) {
    std::vector<spdlog::sink_ptr> sinks;
    if (config.to_stdout) {
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    }
    if (config.file) {
        auto sink = std::make_shared<TruncatingFileSink>(*config.file, config.max_file_bytes);
        if (auto opened = sink->open(); !opened) {
            return opened;
        }
        sinks.push_back(std::move(sink));
    }
    auto logger = make_logger(std::move(sinks));
    std::lock_guard<std::mutex> guard(g_mutex);
    g_logger = std::move(logger);
    return {};
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
    // Flooring to whole seconds first makes 13:05:09.999 print as 09, never rounded up to 10.
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       level_name(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
    // Debug never reaches the logger; returning here also skips the clock read and formatting.
    if (level == Level::Debug) {
        return;
    }
    auto logger = current();
    // The line goes in as an argument to "{}", so braces inside messages are not read as format
    // fields.
    logger->log(to_spdlog(level), "{}",
                format_line(level, target, message, std::chrono::system_clock::now()));
}

}  // namespace vantorel::log
