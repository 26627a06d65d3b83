/*
 * Header-matching and socket-writing helpers shared by the scripted server and the fault proxy.
 * They handle ASCII only and work on raw descriptors.
 */
#include "support/http_wire.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace vantorel::test {

bool iequals(std::string_view a, std::string_view b) {
    // ranges::equal also compares lengths, so "Host" and "Hostname" differ. Only A to Z are
    // folded.
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // Carriage returns are trimmed only at the end, where one is left on a line split at "\n".
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE in
        // the test process. A zero return is treated as the peer being gone as well.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace vantorel::test
