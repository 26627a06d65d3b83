/*
 * Checks the general text helpers: UTF-8 encoding of one code point, percent decoding, quoting for
 * display, padded Base64, shortening to a byte limit, and ASCII-only case-insensitive comparison.
 * Each test runs a table of inputs against expected outputs and prints the input on failure.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vantorel::text {
namespace {

using namespace std::string_literals;

// The cases sit on each side of the length boundaries. 0x7F and 0x80 mark one and two bytes, 0x7FF
// and 0x800 mark three, 0xFFFF and 0x10000 mark four, and 0x10FFFF is the last code point.
TEST(Text, Utf8OfEachLengthAndItsBounds) {
    struct Case {
        char32_t cp;
        std::string utf8;
    };
    const Case cases[] = {
        {U'\0', "\0"s},
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {U'é', "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // Starting from "x" checks that the bytes are appended rather than written over the
        // string.
        std::string out = "x";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.utf8) << "U+" << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

// "%%41" shows the scan: the first % lacks two hex digits and stays, then %41 becomes A. Hex
// digits of either case are accepted. With EncodedSlash::Keep, an encoded slash of either case
// stays as written while other escapes are decoded.
TEST(Text, PercentDecoding) {
    struct Case {
        std::string_view encoded;
        EncodedSlash slash;
        std::string decoded;
    };
    const Case cases[] = {
        {"caf%C3%A9", EncodedSlash::Decode, "caf\xC3\xA9"},
        {"%4a%4A", EncodedSlash::Decode, "JJ"},
        {"plain", EncodedSlash::Decode, "plain"},
        {"", EncodedSlash::Decode, ""},
        // anything that is not "%" and two hexadecimal digits stays as written
        {"100%", EncodedSlash::Decode, "100%"},
        {"%4", EncodedSlash::Decode, "%4"},
        {"%zz", EncodedSlash::Decode, "%zz"},
        {"%G1", EncodedSlash::Decode, "%G1"},
        {"%%41", EncodedSlash::Decode, "%A"},
        {"%2541", EncodedSlash::Decode, "%41"},  // decoded once only
        {"a+b", EncodedSlash::Decode, "a+b"},
        {"%2B", EncodedSlash::Decode, "+"},
        {"a%00b", EncodedSlash::Decode, "a\0b"s},
        {"%FF%fe", EncodedSlash::Decode, "\xFF\xFE"},
        {"a%2Fb", EncodedSlash::Decode, "a/b"},
        {"a%2fb", EncodedSlash::Decode, "a/b"},
        {"a%2Fb%20c", EncodedSlash::Keep, "a%2Fb c"},
        {"a%2fb/c", EncodedSlash::Keep, "a%2fb/c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.encoded, c.slash), c.decoded) << c.encoded;
    }
}

TEST(Text, Quoting) {
    struct Case {
        std::string text;
        QuoteOptions options;
        std::string quoted;
    };
    const QuoteOptions both{.short_nul = true, .escape_delete = true};
    const Case cases[] = {
        {"plain", {}, "\"plain\""},
        {"", {}, "\"\""},
        {"a\"b\\c", {}, "\"a\\\"b\\\\c\""},
        {"\n\r\t", {}, "\"\\n\\r\\t\""},
        {"\x01\x1F", {}, "\"\\u{1}\\u{1f}\""},
        {"\x01\x1F", both, "\"\\u{1}\\u{1f}\""},
        {"a\0b"s, {}, "\"a\\u{0}b\""},
        {"a\0b"s, both, "\"a\\0b\""},
        {"\x7F", {}, "\"\x7F\""},
        {"\x7F", both, "\"\\u{7f}\""},
        {"\xC3\xA9\xFF", both, "\"\xC3\xA9\xFF\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(c.text, c.options), c.quoted) << c.text;
    }
}

// "+/+/" shows the last two letters of the standard alphabet. One or two leftover bytes give two
// or one = signs.
TEST(Text, Base64WithPadding) {
    struct Case {
        std::string bytes;
        std::string_view encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
        {"\0\0"s, "AAA="},
        {"marie@vantorel.example:t0k\xC3\xA9n", "bWFyaWVAdmFudG9yZWwuZXhhbXBsZTp0MGvDqW4="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64(c.bytes), c.encoded) << c.bytes;
    }
}

// The limit counts bytes, and the ellipsis comes on top of it. For "ab😀cd" with 5, the emoji takes
// bytes 3 to 6, past the limit, so it and what follows are dropped. With no limit given, 120 bytes
// are kept.
TEST(Text, ShortenedAtACharacterBoundary) {
    EXPECT_EQ(shortened("", 4), "");
    EXPECT_EQ(shortened("abcd", 4), "abcd");
    EXPECT_EQ(shortened("abcde", 4), "abcd…");
    // "é" is two bytes: it is kept whole or left out, never cut.
    EXPECT_EQ(shortened("abcé", 4), "abc…");
    EXPECT_EQ(shortened("abcé", 5), "abcé");
    EXPECT_EQ(shortened("ab😀cd", 5), "ab…");
    EXPECT_EQ(shortened(std::string(1 << 20, 'x')), std::string(120, 'x') + "…");
}

// @ and ` differ by 0x20 like an upper and a lower letter, as do [ and {, but only letters are
// folded.
TEST(Text, AsciiCaseFolding) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"Thumbs.db", "THUMBS.DB", true},
        {"utf-8", "UTF-8", true},
        {"", "", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
        {"@", "`", false},                // the bytes beside the letters
        {"[", "{", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

}  // namespace
}  // namespace vantorel::text
