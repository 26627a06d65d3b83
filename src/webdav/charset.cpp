/*
 * Turns the bytes of an HTTP answer into UTF-8 text the way browsers do, writing U+FFFD for
 * unreadable input instead of failing. A charset label, usually taken from a Content-Type header
 * by charset_of_content_type, is looked up in kLabels, and the encoding it names picks a decoder.
 * TextDecoder keeps its state in Impl so that a body can be fed in pieces. The first bytes are
 * held until a byte-order mark is found or ruled out, and a mark overrides the label. Each piece
 * then goes to the UTF-8 or UTF-16 state machine, a direct byte mapping, or the system's iconv
 * converter, and finish flushes a sequence cut at the end.
 */
#include "webdav/charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "text/text.hpp"

namespace vantorel::webdav {

namespace {

// Each byte or sequence that cannot be decoded is written as this code point, which takes three
// bytes in UTF-8.
constexpr char32_t kReplacement = 0xFFFD;

struct LabelEntry {
    std::string_view label;
    std::string_view encoding;
};

// Every label browsers recognise, with the encoding it designates.
constexpr LabelEntry kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The system converter's name for the encodings decoded through it. Each one is the
// converter's table closest to the browsers' index: gb18030 for GBK (browsers decode both
// alike), the Microsoft code pages behind Shift_JIS and EUC-KR.
std::string_view converter_name(std::string_view encoding) {
    // A linear search over 17 pairs; any encoding not listed is handed to iconv_open under its own
    // name.
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"ISO-8859-8-I", "ISO-8859-8"},
        {"macintosh", "MACINTOSH"},
        {"windows-874", "WINDOWS-874"},
        {"windows-1250", "CP1250"},
        {"windows-1251", "CP1251"},
        {"windows-1253", "CP1253"},
        {"windows-1254", "CP1254"},
        {"windows-1255", "CP1255"},
        {"windows-1256", "CP1256"},
        {"windows-1257", "CP1257"},
        {"windows-1258", "CP1258"},
        {"x-mac-cyrillic", "MAC-CYRILLIC"},
        {"GBK", "GB18030"},
        {"gb18030", "GB18030"},
        {"Big5", "BIG5-HKSCS"},
        {"Shift_JIS", "CP932"},
        {"EUC-KR", "CP949"},
    };
    for (const auto& [name, converter] : kNames) {
        if (name == encoding) {
            return converter;
        }
    }
    return encoding;  // IBM866, ISO-8859-n, KOI8-R, KOI8-U, EUC-JP, ISO-2022-JP
}

// windows-1252 bytes 0x80 to 0x9F; the rest of the table is Latin-1.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The five whitespace bytes trimmed from labels; vertical tab is not among them.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Example: " utf-8\t" becomes "utf-8" before matching.
std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Where the run of well-formed, complete UTF-8 sequences that starts at `from` ends.
std::size_t well_formed_end(std::string_view bytes, std::size_t from) {
    // Bytes are read as unsigned so that comparisons with 0x80 and above work whether char is
    // signed or not.
    const auto at = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // tail is false past the end, so a sequence cut by the end of bytes ends the run at its lead
    // byte instead of reading out of range.
    const auto tail = [&](std::size_t k) { return k < bytes.size() && (at(k) & 0xC0) == 0x80; };
    std::size_t k = from;
    while (k < bytes.size()) {
        // Markup is mostly ASCII: eight such bytes are checked at once.
        while (bytes.size() - k >= 8) {
            // memcpy avoids an unaligned read. The mask is zero only when no byte of the word has
            // its top bit set, that is, when all eight bytes are ASCII.
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + k, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            k += 8;
        }
        if (k == bytes.size()) {
            break;
        }
        // The fast path stopped at a non-ASCII byte or with fewer than eight bytes left, so bytes
        // are checked one at a time from here.
        const unsigned char b = at(k);
        if (b <= 0x7F) {
            ++k;
            continue;
        }
        // C0 and C1 are excluded because they could only encode ASCII in two bytes.
        if (b >= 0xC2 && b <= 0xDF) {
            if (!tail(k + 1)) {
                break;
            }
            k += 2;
            continue;
        }
        if (b >= 0xE0 && b <= 0xEF) {
            // E0 needs A0..BF next (no overlong form), ED needs 80..9F (no surrogate).
            if (!tail(k + 1) || !tail(k + 2) || (b == 0xE0 && at(k + 1) < 0xA0) ||
                (b == 0xED && at(k + 1) > 0x9F)) {
                break;
            }
            k += 3;
            continue;
        }
        if (b >= 0xF0 && b <= 0xF4) {
            // F0 needs 90..BF next (no overlong form), F4 needs 80..8F (nothing past U+10FFFF).
            if (!tail(k + 1) || !tail(k + 2) || !tail(k + 3) || (b == 0xF0 && at(k + 1) < 0x90) ||
                (b == 0xF4 && at(k + 1) > 0x8F)) {
                break;
            }
            k += 4;
            continue;
        }
        // F5..FF and a lone continuation byte 80..BF never start a valid sequence.
        break;
    }
    // k is the first byte not inside a complete valid sequence. It equals bytes.size() when
    // everything is valid, which repair_utf8 relies on.
    return k;
}

// The browsers' UTF-8 decoder: each maximal invalid subsequence becomes one U+FFFD.
struct Utf8State {
    // needed is the number of continuation bytes the open sequence requires in all, and seen is
    // how many have arrived; needed is zero between sequences.
    int needed = 0;
    int seen = 0;
    char32_t cp = 0;
    // lower and upper bound the next continuation byte. They narrow only for the byte right after
    // E0, ED, F0 or F4 and widen again once it is accepted.
    unsigned lower = 0x80;
    unsigned upper = 0xBF;

    // The state survives across calls, so a sequence split between two chunks is completed by the
    // next feed.
    void feed(std::string_view bytes, std::string& out) {
        for (std::size_t i = 0; i < bytes.size();) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (needed == 0) {
                // Almost every answer is well-formed: such a run is its own decoding, copied
                // whole. What follows it (an error, or a sequence cut by the chunk's end) goes
                // through the state machine below.
                if (const std::size_t end = well_formed_end(bytes, i); end > i) {
                    out.append(bytes.data() + i, end - i);
                    i = end;
                    continue;
                }
                // Reached only when no complete well-formed sequence starts at i: an invalid byte,
                // or a lead byte whose sequence is cut or broken.
                ++i;
                if (b <= 0x7F) {
                    out.push_back(static_cast<char>(b));
                } else if (b >= 0xC2 && b <= 0xDF) {
                    // cp gathers the payload bits: the lead byte gives 5, 4 or 3 bits, and each
                    // continuation byte adds 6.
                    needed = 1;
                    cp = b & 0x1F;
                } else if (b >= 0xE0 && b <= 0xEF) {
                    if (b == 0xE0) {
                        lower = 0xA0;
                    } else if (b == 0xED) {
                        upper = 0x9F;
                    }
                    needed = 2;
                    cp = b & 0x0F;
                } else if (b >= 0xF0 && b <= 0xF4) {
                    if (b == 0xF0) {
                        lower = 0x90;
                    } else if (b == 0xF4) {
                        upper = 0x8F;
                    }
                    needed = 3;
                    cp = b & 0x07;
                } else {
                    // A lead byte of 80..BF, C0, C1 or F5..FF gives one U+FFFD on its own.
                    text::append_utf8(out, kReplacement);
                }
                continue;
            }
            // Example: E2 41 gives U+FFFD then 'A', because 41 is out of range and is read again
            // as a new lead byte.
            if (b < lower || b > upper) {
                reset();
                text::append_utf8(out, kReplacement);
                continue;  // the byte starts afresh
            }
            ++i;
            lower = 0x80;
            upper = 0xBF;
            // Example: for E2 82 AC, cp starts at 2, becomes 0x82 after 82 and 0x20AC after AC.
            cp = (cp << 6) | (b & 0x3F);
            if (++seen == needed) {
                text::append_utf8(out, cp);
                reset();
            }
        }
    }
    // A sequence still open at the end counts as one maximal invalid subsequence, so it gives a
    // single U+FFFD however many of its bytes arrived.
    void finish(std::string& out) {
        if (needed != 0) {
            reset();
            text::append_utf8(out, kReplacement);
        }
    }
    void reset() {
        needed = seen = 0;
        cp = 0;
        lower = 0x80;
        upper = 0xBF;
    }
};

// Decodes UTF-16 into UTF-8. Between calls, lead_byte holds an odd byte and lead_surrogate holds a
// high surrogate, so units and pairs may span chunks.
struct Utf16State {
    bool big_endian = false;
    std::optional<unsigned char> lead_byte;
    std::optional<char16_t> lead_surrogate;

    void feed(std::string_view bytes, std::string& out) {
        for (char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            if (!lead_byte) {
                lead_byte = b;
                continue;
            }
            const auto unit =
                static_cast<char16_t>(big_endian ? (*lead_byte << 8) | b : (b << 8) | *lead_byte);
            lead_byte.reset();
            if (lead_surrogate) {
                const char16_t lead = *lead_surrogate;
                lead_surrogate.reset();
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                    text::append_utf8(out, 0x10000 + ((char32_t{lead} - 0xD800) << 10) +
                                               (char32_t{unit} - 0xDC00));
                    continue;
                }
                text::append_utf8(out, kReplacement);  // and the unit is read on its own below
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                lead_surrogate = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // A low surrogate with no high surrogate before it.
                text::append_utf8(out, kReplacement);
            } else {
                text::append_utf8(out, unit);
            }
        }
    }
    void finish(std::string& out) {
        // An odd trailing byte, an unpaired high surrogate, or both together yield just one
        // U+FFFD.
        if (lead_byte || lead_surrogate) {
            text::append_utf8(out, kReplacement);
        }
        lead_byte.reset();
        lead_surrogate.reset();
    }
};

// The handle is stored as void* so that unique_ptr can own it; it is cast back to iconv_t for
// closing.
struct IconvCloser {
    void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
};

// Everything else goes through the system's converter. A byte it cannot read becomes U+FFFD
// and the reading resumes at the next byte.
struct ConverterState {
    // Null until open succeeds; Impl routes bytes here only after select has opened it.
    std::unique_ptr<void, IconvCloser> cd;
    std::string pending;  // a sequence cut by the end of the previous piece

    // iconv_open reports failure as (iconv_t)-1, not as null.
    bool open(std::string_view name) {
        iconv_t handle = ::iconv_open("UTF-8", std::string(name).c_str());
        if (handle == reinterpret_cast<iconv_t>(-1)) {
            return false;
        }
        cd.reset(handle);
        return true;
    }

    // Each piece is appended to pending first, so bytes held back by the previous call are read
    // together with the new ones.
    void feed(std::string_view bytes, std::string& out, bool last) {
        pending.append(bytes);
        char* in = pending.data();
        std::size_t in_left = pending.size();
        // Output passes through a fixed 4096-byte buffer. E2BIG only means the buffer filled, so
        // the loop keeps what was written and calls again.
        std::array<char, 4096> buffer{};
        while (in_left > 0) {
            char* dst = buffer.data();
            std::size_t dst_left = buffer.size();
            const std::size_t rc =
                ::iconv(static_cast<iconv_t>(cd.get()), &in, &in_left, &dst, &dst_left);
            // Whatever was converted before an error or a full buffer is kept.
            out.append(buffer.data(), buffer.size() - dst_left);
            if (rc != static_cast<std::size_t>(-1)) {
                continue;
            }
            if (errno == E2BIG) {
                continue;
            }
            // EINVAL means an incomplete sequence at the end of the input. On the last piece there
            // is no rest to wait for, so it falls through to U+FFFD like any other error.
            if (errno == EINVAL && !last) {
                break;  // wait for the rest of the sequence
            }
            // One U+FFFD, then reading resumes exactly one byte further on.
            text::append_utf8(out, kReplacement);
            ++in;
            --in_left;
        }
        // Drops the consumed prefix and keeps only the unconverted tail.
        pending.erase(0, pending.size() - in_left);
        if (last) {
            char* dst = buffer.data();
            std::size_t dst_left = buffer.size();
            ::iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, &dst, &dst_left);
            out.append(buffer.data(), buffer.size() - dst_left);
        }
    }
};

}  // namespace

// Case-insensitive linear search over every entry after trimming. An unknown label gives nullopt,
// and TextDecoder then falls back to UTF-8.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    label = trim_ascii_space(label);
    for (const auto& entry : kLabels) {
        if (text::equals_ignoring_ascii_case(entry.label, label)) {
            return entry.encoding;
        }
    }
    return std::nullopt;
}

// Returns the raw value of the first charset parameter of a type/subtype header. It returns
// "utf-8" when the header is absent, malformed or has no charset; the value is not checked against
// kLabels here.
std::string charset_of_content_type(std::optional<std::string_view> content_type) {
    const std::string fallback = "utf-8";
    if (!content_type) {
        return fallback;
    }
    // A control byte other than tab, or any byte outside printable ASCII, rejects the whole
    // header.
    for (char c : *content_type) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) {
            return fallback;
        }
    }
    // Token characters are visible ASCII except these separators.
    auto is_token = [](char c) {
        if (c <= 0x20 || c >= 0x7F) {
            return false;
        }
        return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    };
    std::string_view rest = *content_type;
    auto skip_space = [&] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
            rest.remove_prefix(1);
        }
    };
    auto take_token = [&] {
        std::size_t n = 0;
        while (n < rest.size() && is_token(rest[n])) {
            ++n;
        }
        std::string_view token = rest.substr(0, n);
        rest.remove_prefix(n);
        return token;
    };
    skip_space();
    // Example: "text/html; charset=ISO-8859-1" reads "text", then '/', then "html". "text" alone
    // or "/html" falls back.
    if (take_token().empty() || rest.empty() || rest.front() != '/') {
        return fallback;
    }
    rest.remove_prefix(1);
    if (take_token().empty()) {
        return fallback;
    }
    std::optional<std::string> charset;
    while (true) {
        skip_space();
        if (rest.empty()) {
            break;
        }
        if (rest.front() != ';') {
            return fallback;
        }
        rest.remove_prefix(1);
        skip_space();
        // A trailing ';' with nothing after it is accepted.
        if (rest.empty()) {
            break;
        }
        const std::string_view name = take_token();
        if (name.empty() || rest.empty() || rest.front() != '=') {
            return fallback;
        }
        rest.remove_prefix(1);
        std::string value;
        // In a quoted value a backslash takes the next character literally, and an unterminated
        // quote rejects the header.
        if (!rest.empty() && rest.front() == '"') {
            rest.remove_prefix(1);
            bool closed = false;
            while (!rest.empty()) {
                char c = rest.front();
                rest.remove_prefix(1);
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && !rest.empty()) {
                    c = rest.front();
                    rest.remove_prefix(1);
                }
                value.push_back(c);
            }
            if (!closed) {
                return fallback;
            }
        } else {
            value = std::string(take_token());
            if (value.empty()) {
                return fallback;
            }
        }
        // Only the first charset counts, but later parameters are still parsed so that a malformed
        // tail rejects the header. Example: 'text/html; charset="utf-8"; charset=latin1' gives
        // "utf-8".
        if (!charset && text::equals_ignoring_ascii_case(name, "charset")) {
            charset = std::move(value);
        }
    }
    return charset ? *charset : fallback;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Valid input decodes to exactly its own size, so this reservation usually suffices.
    out.reserve(bytes.size());
    Utf8State state;
    state.feed(bytes, out);
    state.finish(out);
    return out;
}

// Well-formed text is left untouched and uncopied; only text with a bad or cut sequence is
// rebuilt.
void repair_utf8(std::string& text) {
    if (well_formed_end(text, 0) != text.size()) {
        text = utf8_lossy(text);
    }
}

// Holds the chosen encoding and one state per decoder family; after select, only the state
// matching kind is used.
struct TextDecoder::Impl {
    enum class Kind { Utf8, Utf16, Windows1252, UserDefined, Replacement, Converter };

    // After select this holds the name asked for, even when that encoding could not be opened and
    // decoding falls back to UTF-8.
    std::string_view encoding = "UTF-8";
    Kind kind = Kind::Utf8;
    // False until the first bytes rule a byte-order mark in or out; head is used only while it is
    // false.
    bool sniffed = false;
    std::string head;  // the first bytes, held until a byte-order mark is ruled in or out
    // Makes the replacement encoding emit one U+FFFD for the whole stream, however many pieces
    // follow.
    bool replaced = false;
    Utf8State utf8;
    Utf16State utf16;
    ConverterState converter;

    // Called once by the constructor and possibly again by mark sniffing, which overrides the
    // label's choice.
    void select(std::string_view name) {
        encoding = name;
        if (name == "UTF-8") {
            kind = Kind::Utf8;
        } else if (name == "UTF-16LE" || name == "UTF-16BE") {
            kind = Kind::Utf16;
            utf16.big_endian = name == "UTF-16BE";
        } else if (name == "windows-1252") {
            kind = Kind::Windows1252;
        } else if (name == "x-user-defined") {
            kind = Kind::UserDefined;
        } else if (name == "replacement") {
            kind = Kind::Replacement;
        } else if (converter.open(converter_name(name))) {
            kind = Kind::Converter;
        } else {
            // The system lacks this table: reading as UTF-8 keeps ASCII intact and marks the
            // rest as replaced, which is better than guessing.
            kind = Kind::Utf8;
        }
    }

    void decode(std::string_view bytes, std::string& out, bool last) {
        switch (kind) {
            case Kind::Utf8:
                utf8.feed(bytes, out);
                if (last) {
                    utf8.finish(out);
                }
                return;
            case Kind::Utf16:
                utf16.feed(bytes, out);
                if (last) {
                    utf16.finish(out);
                }
                return;
            case Kind::Windows1252:
                // Bytes 00..7F and A0..FF map to the code point of the same value; only 80..9F go
                // through the table.
                for (char c : bytes) {
                    const auto b = static_cast<unsigned char>(c);
                    if (b >= 0x80 && b <= 0x9F) {
                        text::append_utf8(out, kWindows1252High[b - 0x80]);
                    } else {
                        text::append_utf8(out, b);
                    }
                }
                return;
            case Kind::UserDefined:
                for (char c : bytes) {
                    const auto b = static_cast<unsigned char>(c);
                    // Example: byte 0x80 gives U+F780 and 0xFF gives U+F7FF, while ASCII passes
                    // through unchanged.
                    text::append_utf8(
                        out, b < 0x80 ? char32_t{b} : static_cast<char32_t>(0xF780 + b - 0x80));
                }
                return;
            case Kind::Replacement:
                // Empty input produces nothing, so an empty body stays empty.
                if (!bytes.empty() && !replaced) {
                    replaced = true;
                    text::append_utf8(out, kReplacement);
                }
                return;
            case Kind::Converter:
                converter.feed(bytes, out, last);
                return;
        }
    }

    void feed(std::string_view bytes, std::string& out, bool last) {
        if (!sniffed) {
            head.append(bytes);
            const auto starts = [&](std::string_view mark) {
                return head.compare(0, mark.size(), mark) == 0;
            };
            // True while head is still a proper prefix of a mark. Example: a first piece EF BB
            // produces no output, and if the next piece starts with BF the mark is found and
            // skipped.
            const auto could_become = [&](std::string_view mark) {
                return head.size() < mark.size() && mark.compare(0, head.size(), head) == 0;
            };
            std::size_t skip = 0;
            if (starts("\xEF\xBB\xBF")) {
                select("UTF-8");
                skip = 3;
            } else if (starts("\xFE\xFF")) {
                select("UTF-16BE");
                skip = 2;
            } else if (starts("\xFF\xFE")) {
                select("UTF-16LE");
                skip = 2;
            } else if (!last && (could_become("\xEF\xBB\xBF") || could_become("\xFE\xFF") ||
                                 could_become("\xFF\xFE"))) {
                // Output is deferred. At most two bytes can be held this way, since no mark is
                // longer than three.
                return;
            }
            sniffed = true;
            // Moving head out empties it; everything held, including this call's bytes, is decoded
            // except the mark's skip bytes.
            std::string held = std::move(head);
            head.clear();
            decode(std::string_view(held).substr(skip), out, last);
            return;
        }
        decode(bytes, out, last);
    }
};

TextDecoder::TextDecoder(std::string_view label) : impl_(std::make_unique<Impl>()) {
    // An unknown or empty label falls back to UTF-8.
    impl_->select(encoding_for_label(label).value_or("UTF-8"));
}
TextDecoder::~TextDecoder() = default;
TextDecoder::TextDecoder(TextDecoder&&) noexcept = default;
TextDecoder& TextDecoder::operator=(TextDecoder&&) noexcept = default;

std::string_view TextDecoder::encoding() const {
    return impl_->encoding;
}

void TextDecoder::feed(std::string_view bytes, std::string& out) {
    impl_->feed(bytes, out, false);
}

void TextDecoder::finish(std::string& out) {
    // An empty last piece flushes any sequence cut at the end. If nothing was fed before, sniffing
    // also ends here.
    impl_->feed({}, out, true);
}

// One-shot decoding; a byte-order mark at the start still wins over the label.
std::string decode_text(std::string_view bytes, std::string_view label) {
    TextDecoder decoder(label);
    std::string out;
    out.reserve(bytes.size());
    decoder.feed(bytes, out);
    decoder.finish(out);
    return out;
}

}  // namespace vantorel::webdav
