/*
 * Checks two date readers against tables that pair input text with the expected seconds since 1970
 * in UTC, where an empty expectation means the text must be refused. parse_http_date accepts only
 * the three HTTP-date layouts, always in GMT and with a weekday that matches the date.
 * parse_modification_time also accepts the RFC 3339 form, which must carry Z or a numeric offset.
 * Both readers tolerate Unicode space around the text and nothing else.
 */
#include "webdav/http_date.hpp"

#include <gtest/gtest.h>

namespace vantorel::webdav {
namespace {

// One row: the text handed to the reader and what it must return, std::nullopt meaning a refusal
// rather than a date.
struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
};

// Derived as 9075 days (8766 from 1970 to 1994, 304 for January to October, 5 into November) times
// 86400, which is 784080000, plus 31777 seconds for 08:49:37.
constexpr std::int64_t k1994 = 784111777;  // 6 November 1994, 08:49:37 GMT, a Sunday

// Rows cover the comma form, the long-weekday form with a two-digit year (70 read as 1970, 69 as
// 2069) and the year-last form whose day may be space-padded. The refusals show that names are
// case-sensitive, the day needs two digits, spacing is exact, and second 60 or hour 24 is refused.
const Case kCases[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
    {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
    {"Sun Nov  6 08:49:37 1994", k1994},
    {"Sun Nov 06 08:49:37 1994", k1994},
    {"  Sun, 06 Nov 1994 08:49:37 GMT\n", k1994},
    {"\xC2\xA0Sun, 06 Nov 1994 08:49:37 GMT\xE3\x80\x80", k1994},  // no-break, ideographic space
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
    {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
    {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000},  // 69 is 2069
    // wrong day name
    {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Monday, 06-Nov-94 08:49:37 GMT", std::nullopt},
    {"Mon Nov  6 08:49:37 1994", std::nullopt},
    // zones other than GMT
    {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
    // out of range or non-existent
    {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
    {"Sat, 31 Feb 2024 00:00:00 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
    // layout
    {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
    {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun Nov 6  08:49:37 1994", std::nullopt},
    {"1994-11-06T08:49:37Z", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:37 GMT\xC3\xA9", std::nullopt},  // non-ASCII left after trimming
    {"Sun, ٠6 Nov 1994 08:49:37 GMT", std::nullopt},          // non-ASCII digit
    {"", std::nullopt},
};

// The text is streamed in quotes only on failure, so a broken row names itself without stopping
// the others.
TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    for (const Case& c : kCases) {
        EXPECT_EQ(parse_http_date(c.text), c.seconds) << '"' << c.text << '"';
    }
}

// What a listing's getlastmodified may hold: an HTTP-date by the rules above, or the RFC 3339
// form some servers write.
TEST(HttpDate, ModificationTimesAlsoReadTheRfc3339Form) {
    // 20803 days to 16 December 2026 times 86400 gives 1797379200, plus 31469 seconds for
    // 08:44:29.
    constexpr std::int64_t k2026 = 1797410669;  // 16 December 2026, 08:44:29 UTC
    // Offsets are subtracted to reach UTC, so 03:14:29-05:30 also lands on 08:44:29. A fraction
    // after a dot or comma is dropped rather than rounded, so .999999 keeps second 29. T and Z may
    // be lower case and T may be a space, but seconds, a zone and a digit after the separator are
    // required.
    const Case cases[] = {
        {"2026-12-16T08:44:29Z", k2026},
        {"2026-12-16t08:44:29z", k2026},
        {"2026-12-16 08:44:29Z", k2026},
        {"2026-12-16T09:44:29+01:00", k2026},
        {"2026-12-16T03:14:29-05:30", k2026},
        {"2026-12-16T09:44:29+0100", k2026},
        {"2026-12-16T08:44:29.999999Z", k2026},
        {"2026-12-16T08:44:29,5Z", k2026},
        {"  2026-12-16T08:44:29Z\n", k2026},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T23:59:59+00:00", 1709251199},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
        {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // the HTTP-date rules hold
        // no zone: a local time of an unknown place
        {"2026-12-16T08:44:29", std::nullopt},
        {"2026-12-16", std::nullopt},
        {"2026-12-16T08:44Z", std::nullopt},
        {"2026-02-30T08:44:29Z", std::nullopt},
        {"2026-13-16T08:44:29Z", std::nullopt},
        {"2026-12-16T24:00:00Z", std::nullopt},
        {"2026-12-16T08:60:29Z", std::nullopt},
        {"2026-12-16T08:44:60Z", std::nullopt},
        {"2026-12-16T08:44:29+24:00", std::nullopt},
        {"2026-12-16T08:44:29+01:60", std::nullopt},
        {"2026-12-16T08:44:29.Z", std::nullopt},
        {"2026-12-16T08:44:29 Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"1970-01-01T00:30:00+01:00", std::nullopt},  // before 1970 in UTC
        {"+2026-12-16T08:44:29Z", std::nullopt},
        {"20261216T084429Z", std::nullopt},
        {"2026-12-16T08:44:29Z x", std::nullopt},
        {"２026-12-16T08:44:29Z", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_modification_time(c.text), c.seconds) << '"' << c.text << '"';
    }
}

// Only the ends are trimmed, so the inner ASCII space of "x y" stays; the second call shows a
// character outside the trimmed set left in place.
TEST(HttpDate, TrimsUnicodeSpaceOnly) {
    EXPECT_EQ(trim_unicode_space("\t\xE2\x80\x83x y\xE2\x80\xA8 "), "x y");  // em space, line sep
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not
}

}  // namespace
}  // namespace vantorel::webdav
