#pragma once

#include <unistd.h>

#include <string_view>

// What the settings' own files share; nothing outside config/ includes it.
namespace vantorel::config::detail {

// NUL is a valid UTF-8 character (U+0000), which GLib's check refuses: each
// stretch between NULs is checked on its own.
bool valid_utf8(std::string_view text);

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace vantorel::config::detail
