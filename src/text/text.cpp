/*
 * Byte-level text helpers: hexadecimal digit values, UTF-8 encoding of one code point, cutting
 * text at a character boundary, percent-decoding, quoting with escapes and base64 through
 * libsodium; only percent_decode calls another of them (hex_value).
 */
#include "text/text.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace vantorel::text {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string shortened(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    // The scan starts at the first byte that would be dropped. Example: "aé" (61 C3 A9) with
    // max_bytes 2 starts at A9, a continuation byte, and moves back to 1, giving "a…". The
    // ellipsis's three bytes come on top of max_bytes.
    std::size_t end = max_bytes;
    // Back to the first byte of a UTF-8 sequence, never into one.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "…";
}

// Picks 1 to 4 bytes by range; the lead byte carries the high bits and each following byte 6 bits
// under the 10 marker. Example: U+20AC gives 0xE2 0x82 0xAC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A triple is decoded only when both digits are valid, so "%zz" and a trailing "%4" pass through.
// Example: "a%2Fb" gives "a/b", or stays "a%2Fb" with Keep. A decoded byte is never rescanned, so
// "%2541" gives "%41".
std::string percent_decode(std::string_view text, EncodedSlash slash) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            const char byte =
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            if (byte == '/' && slash == EncodedSlash::Keep) {
                bytes.append(text.substr(i, 3));
            } else {
                bytes.push_back(byte);
            }
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

std::string quoted(std::string_view text, QuoteOptions options) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte == 0 && options.short_nul) {
                    out += "\\0";
                } else if (byte < 0x20 || (byte == 0x7f && options.escape_delete)) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace vantorel::text
