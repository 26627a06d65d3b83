/*
 * Validates and repairs UTF-8 text and splits slash-separated paths. `valid_sequence`, shared by
 * both checks, reads one sequence from the front. Leads C2–DF take one continuation byte, E0–EF
 * two and F0–F4 three, with narrower second-byte ranges after E0, ED, F0 and F4 that exclude
 * overlong forms, surrogates and values above U+10FFFF.
 */
#include "sync/text.hpp"

#include <cstdint>

namespace vantorel::sync {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the bytes
// there do not begin one (the caller then replaces the longest prefix that
// could have begun a sequence, as the encoding standard's decoder does).
std::size_t valid_sequence(std::string_view s, std::size_t& invalid_len) noexcept {
    // Reads `s[0]`, so `s` must not be empty; both callers loop only while bytes remain.
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    invalid_len = 1;
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        // C0, C1, F5 to FF and a stray continuation byte fail here, with an invalid length of 1.
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) {
            // A sequence cut short by the end counts the bytes it had: E2 82 at the end gives
            // invalid length 2.
            invalid_len = i;
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(s[i]);
        const std::uint8_t min = i == 1 ? lo : 0x80;
        const std::uint8_t max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // The failing byte is not consumed: E2 82 41 gives one U+FFFD for two bytes, and 41 is
            // then read as "A".
            invalid_len = i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: each invalid byte run grows into three output bytes.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t invalid = 0;
        const std::size_t n = valid_sequence(bytes, invalid);
        if (n > 0) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(invalid);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        std::size_t invalid = 0;
        const std::size_t n = valid_sequence(bytes, invalid);
        if (n == 0) {
            return false;
        }
        bytes.remove_prefix(n);
    }
    return true;
}

std::string_view last_segment(std::string_view path) noexcept {
    const auto slash = path.rfind('/');
    // "a/b/c" gives "c", and a trailing slash gives the empty text.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path, std::string_view fallback) noexcept {
    const auto slash = path.rfind('/');
    // "a/b/c" gives "a/b"; "/x" gives the empty text, and "x" gives `fallback`.
    return slash == std::string_view::npos ? fallback : path.substr(0, slash);
}

}  // namespace vantorel::sync
