/*
 * Checks WebDAV text decoding against a table of label, input bytes and expected UTF-8. The table
 * covers label lookup, byte-order marks that override the label, windows-1252 for latin-1 and
 * ASCII labels, converter-backed encodings, UTF-16, and replacement characters for malformed
 * input. Each case is decoded in one call and again one byte at a time through TextDecoder, whose
 * feed appends output to a string and whose finish flushes what is left. Further tests cover
 * label-to-encoding names, the charset parameter of a Content-Type, and utf8_lossy.
 */
#include "webdav/charset.hpp"

#include <gtest/gtest.h>

namespace vantorel::webdav {
namespace {

// name identifies a failing case, bytes are the input in the encoding named by label, and text is
// the expected UTF-8 output.
struct DecodeCase {
    std::string_view name;
    std::string_view label;
    std::string_view bytes;
    std::string_view text;
};

// Entries whose bytes contain NULs give string_view an explicit length, since a plain literal
// would stop at the first NUL.
const DecodeCase kDecodeCases[] = {
    {"utf-8 as is", "utf-8", "\xC3\xA9t\xC3\xA9", "été"},
    {"label case and space ignored", "  UTF8\t", "\xC3\xA9", "é"},
    {"unknown label means utf-8", "x-klingon", "\xC3\xA9", "é"},
    {"utf-8 byte-order mark removed", "utf-8", "\xEF\xBB\xBFok", "ok"},
    {"iso-8859-1 read as windows-1252", "ISO-8859-1", "\xE9\x80\x9F", "é€Ÿ"},
    {"us-ascii read as windows-1252", "us-ascii", "\xE9", "é"},
    {"windows-1252 gaps map to controls", "windows-1252", "\x81\x8D", "\xC2\x81\xC2\x8D"},
    {"latin-9 through the converter", "l9", "\xA4", "€"},
    {"windows-1251", "cp1251", "\xCF\xF0\xE8", "При"},
    {"koi8-r", "koi8-r", "\xF0\xD2\xC9", "При"},
    {"shift_jis", "shift_jis", "\x82\xA0", "あ"},
    {"euc-kr", "euc-kr", "\xB0\xA1", "가"},
    {"gbk", "gb2312", "\xC4\xE3", "你"},
    {"utf-16le", "utf-16le", std::string_view("a\0\xE9\0", 4), "aé"},
    {"utf-16be", "utf-16be", std::string_view("\0a\0\xE9", 4), "aé"},
    {"utf-16 surrogate pair", "utf-16le", std::string_view("\x3D\xD8\x00\xDE", 4), "😀"},
    {"utf-16 lone surrogate", "utf-16le",
     std::string_view("\x3D\xD8"
                      "a\0",
                      4),
     "\xEF\xBF\xBD"
     "a"},
    {"utf-16 odd byte at the end", "utf-16le", std::string_view("a\0b", 3), "a\xEF\xBF\xBD"},
    {"FF FE overrides the header", "iso-8859-1",
     std::string_view("\xFF\xFE"
                      "a\0",
                      4),
     "a"},
    {"FE FF overrides the header", "utf-8", std::string_view("\xFE\xFF\0a", 4), "a"},
    {"EF BB BF overrides the header", "utf-16le", "\xEF\xBB\xBF\xC3\xA9", "é"},
    {"utf-8 truncated sequence", "utf-8", "a\xC3", "a\xEF\xBF\xBD"},
    {"utf-8 invalid lead byte", "utf-8", "a\xFFz", "a\xEF\xBF\xBDz"},
    {"utf-8 overlong form", "utf-8", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"utf-8 surrogate form", "utf-8", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"utf-8 cut sequence then ascii", "utf-8", "\xE2\x82z", "\xEF\xBF\xBDz"},
    {"utf-8 longest and edge forms", "utf-8",
     "\xF0\x9F\x98\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF\xEE\x80\x80",
     "\xF0\x9F\x98\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF\xEE\x80\x80"},
    {"utf-8 three-byte overlong form", "utf-8", "\xE0\x80\x80",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"utf-8 four-byte overlong form", "utf-8", "\xF0\x80\x80\x80",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"utf-8 past U+10FFFF", "utf-8", "\xF4\x90\x80\x80",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"utf-8 text on both sides of a stray byte", "utf-8", "ok\xC3\xA9\x80\xC3\xA9!",
     "ok\xC3\xA9\xEF\xBF\xBD\xC3\xA9!"},
    {"utf-8 faults after and between long ascii runs", "utf-8",
     "<d:href>/Mon Drive/\x80</d:href>ok ok ok ok ok ok \xC3\xA9 ok ok ok ok\xE2\x82",
     "<d:href>/Mon Drive/\xEF\xBF\xBD</d:href>ok ok ok ok ok ok \xC3\xA9 ok ok ok ok\xEF\xBF\xBD"},
    {"replacement encoding", "iso-2022-kr", "abc", "\xEF\xBF\xBD"},
    {"x-user-defined", "x-user-defined", "a\x80", "a\xEF\x9E\x80"},
    {"converter: invalid byte", "shift_jis", "a\xA0z", "a\xEF\xBF\xBDz"},
    {"converter: cut sequence at the end", "shift_jis", "a\x82", "a\xEF\xBF\xBD"},
    {"empty", "utf-16le", "", ""},
};

TEST(TextDecoder, DecodesLikeBrowsersWholeAndInPieces) {
    for (const DecodeCase& c : kDecodeCases) {
        // Whole-buffer decoding is the reference the byte-by-byte run must reproduce.
        EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << c.name;
        // The same bytes fed one at a time must give the same text: pieces may cut a
        // sequence or a byte-order mark anywhere.
        TextDecoder decoder(c.label);
        std::string text;
        for (char byte : c.bytes) {
            decoder.feed(std::string_view(&byte, 1), text);
        }
        // finish is needed so a sequence or odd byte cut off at the end still yields its
        // replacement character.
        decoder.finish(text);
        EXPECT_EQ(text, c.text) << c.name << " (byte by byte)";
    }
}

TEST(TextDecoder, NamesTheEncodingOfALabel) {
    // Labels are trimmed and matched in any case, and utf-16 maps to the little-endian form. An
    // unsupported label gives nullopt, while TextDecoder falls back to UTF-8 for it.
    EXPECT_EQ(encoding_for_label("latin1"), "windows-1252");
    EXPECT_EQ(encoding_for_label(" Shift_JIS "), "Shift_JIS");
    EXPECT_EQ(encoding_for_label("utf-16"), "UTF-16LE");
    EXPECT_EQ(encoding_for_label("utf-32"), std::nullopt);
    EXPECT_EQ(TextDecoder("bogus").encoding(), "UTF-8");
}

TEST(Charset, FindsTheCharsetParameterOfAContentType) {
    struct Case {
        std::optional<std::string_view> header;
        std::string_view charset;
    };
    // Anything that is not a media type with one well-formed charset value yields utf-8: no
    // header, no parameter, an empty value, trailing text or non-ASCII bytes. Quoted values lose
    // their backslash escapes, and the parameter name matches in any case.
    const Case cases[] = {
        {std::nullopt, "utf-8"},
        {"application/xml; charset=ISO-8859-1", "ISO-8859-1"},
        {"text/xml;charset=\"windows-1252\"", "windows-1252"},
        {"text/xml; foo=bar; CHARSET=koi8-r", "koi8-r"},
        {"text/xml", "utf-8"},
        {"text/xml; charset=\"x\\\"y\"", "x\"y"},
        {"not a media type; charset=latin1", "utf-8"},
        {"text/xml; charset=latin1 extra", "utf-8"},
        {"text/xml; charset=\xC3\xA9", "utf-8"},  // not visible ASCII: the whole header is ignored
        {"text/xml; charset=", "utf-8"},
        {"", "utf-8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(charset_of_content_type(c.header), c.charset) << c.header.value_or("(none)");
    }
}

TEST(Charset, Utf8LossyReplacesEachInvalidSequence) {
    // Valid UTF-8 passes through unchanged. A lone invalid byte and a sequence cut off at the end
    // each become one replacement character.
    EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "café");
    EXPECT_EQ(utf8_lossy("\xE9"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vantorel::webdav
