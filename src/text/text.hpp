#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small text helpers that several modules need alike. Nothing here fails or
// depends on another folder of the program.
namespace vantorel::text {

// Appends the UTF-8 form of `cp`, which the caller knows to be a Unicode scalar
// value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The value of one hexadecimal digit of either case, or -1 for any other byte.
int hex_value(char c);

enum class EncodedSlash {
    Decode,
    // "%2F" stays as written, so that a name holding a "/" can be shown as the
    // server sent it without becoming a path.
    Keep,
};

// Each "%" followed by two hexadecimal digits becomes that byte (NUL included);
// any other "%" stays as written. "+" is left alone: only a query gives it a
// meaning, and its caller applies it. The result is bytes, not checked as UTF-8.
std::string percent_decode(std::string_view text, EncodedSlash slash = EncodedSlash::Decode);

struct QuoteOptions {
    // NUL as "\0" rather than "\u{0}".
    bool short_nul = false;
    // DEL as "\u{7f}" rather than the byte itself.
    bool escape_delete = false;
};

// `text` between double quotes, with '"' and '\' escaped by a backslash, line
// feed, carriage return and tab as \n \r \t, and other control characters as
// \u{hex}; every other byte unchanged.
std::string quoted(std::string_view text, QuoteOptions options = {});

// `text` as it may be quoted in a message: whole when it has at most
// `max_bytes` bytes, else its first bytes up to a character boundary followed
// by "…". A name sent from outside may be any length; a message stays readable.
std::string shortened(std::string_view text, std::size_t max_bytes = 120);

// Standard base64 (the "+/" alphabet), padded with "=".
std::string base64(std::string_view bytes);

constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only ASCII letters fold; no Unicode rule is applied.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace vantorel::text
