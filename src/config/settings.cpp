/*
 * Provides the default settings, the location of settings.json, and its loading at start-up.
 * Loading falls back to the defaults whenever the file cannot be opened, read, validated as UTF-8
 * or parsed. The UTF-8 check here is shared with the reader. The blank-text test decides whether
 * an environment value may serve as the device name.
 */
#include "config/settings.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>

#include "config/settings_detail.hpp"
#include "log/log.hpp"

namespace vantorel::config {

namespace detail {

// Example: "a\0b" is checked as "a" and then "b". A text ending in NUL leaves nothing to check,
// and passes.
bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const auto nul = text.find('\0');
        const auto stretch = text.substr(0, nul);
        if (g_utf8_validate_len(stretch.data(), stretch.size(), nullptr) == 0) {
            return false;
        }
        if (nul == std::string_view::npos) {
            break;
        }
        // Skips the NUL itself, so the next stretch starts after it.
        text.remove_prefix(nul + 1);
    }
    return true;
}

}  // namespace detail

namespace {

bool is_white_space(gunichar c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Whether valid UTF-8 text holds anything besides white space.
bool has_content(std::string_view text) {
    // Walks one character at a time with GLib. The text must already be valid UTF-8, which
    // default_device_name checks before calling this.
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        if (!is_white_space(g_utf8_get_char(p))) {
            return true;
        }
        p = g_utf8_next_char(p);
    }
    return false;
}

}  // namespace

std::string default_device_name(
    const std::function<std::optional<std::string>(const std::string&)>& env) {
    // Tried in this order: COMPUTERNAME, then HOSTNAME, then NAME. A value of only white space is
    // skipped, but " host " is returned as it stands.
    for (const char* name : {"COMPUTERNAME", "HOSTNAME", "NAME"}) {
        auto value = env(name);
        if (value && detail::valid_utf8(*value) && has_content(*value)) {
            return *value;
        }
    }
    return "Poste de travail";
}

Settings Settings::defaults() {
    Settings settings;
    settings.webdav_url = VANTOREL_DEFAULT_WEBDAV_URL;
    settings.app_url = VANTOREL_DEFAULT_APP_URL;
    settings.device_name = default_device_name();
    return settings;
}

std::filesystem::path settings_path(const platform::AppDirs& dirs) {
    return dirs.config / "settings.json";
}

// ---------------------------------------------------------------------------
// Loading at start-up

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& file) {
    // O_CLOEXEC keeps the descriptor out of child processes, and FdCloser closes it on every
    // return.
    detail::FdCloser fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) {
        return std::nullopt;
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried. Any other error makes the file count as
            // unreadable.
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace

Settings load_settings(const Result<std::filesystem::path>& file) {
    // A failed path lookup also gives the defaults, without a warning. Only a parse failure logs
    // one.
    if (!file) {
        return Settings::defaults();
    }
    auto content = read_whole(*file);
    if (!content || !detail::valid_utf8(*content)) {
        return Settings::defaults();
    }
    auto parsed = Settings::from_json(*content);
    if (!parsed) {
        log::warn(log::kConfig, "settings.json illisible ({}) — réinitialisation",
                  parsed.error().text());
        return Settings::defaults();
    }
    return std::move(*parsed);
}

}  // namespace vantorel::config
