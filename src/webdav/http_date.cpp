/*
 * Turns the date strings found in WebDAV listings into Unix seconds. parse_http_date trims Unicode
 * white space and refuses any non-ASCII byte. It then tries the IMF-fixdate, RFC 850 and asctime
 * layouts in that order; each fills a Fields record. The first match is range-checked, checked
 * against the month length and the weekday, and converted with days_from_civil.
 * parse_modification_time falls back to an RFC 3339 reader that shares the digit, month-length and
 * day-count helpers.
 */
#include "webdav/http_date.hpp"

#include <array>

namespace vantorel::webdav {

namespace {

// Length in bytes of the Unicode white-space character at the start of `text`, 0 if none.
std::size_t space_at_start(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    // Single-byte ASCII white space: tab through carriage return, and space.
    const auto b0 = static_cast<unsigned char>(text[0]);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) {
        return 1;
    }
    // Two-byte sequences led by 0xC2 count only with one of the two listed trail bytes; a lone
    // 0xC2 at the end falls through to the size check and gives 0.
    if (b0 == 0xC2 && text.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    // Every remaining match is three bytes long, so shorter input cannot hold one.
    if (text.size() < 3) {
        return 0;
    }
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) {
        return 3;  // U+1680
    }
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
        return 3;  // U+2000 to U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) {
        return 3;  // U+205F
    }
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

// Length of the Unicode white-space character that ends `text`, 0 if none.
std::size_t space_at_end(std::string_view text) {
    // Tries the last 1, 2 and 3 bytes in turn and accepts a tail only when it is exactly one
    // white-space character, so a stray continuation byte of a longer character is never taken.
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        const std::string_view tail = text.substr(text.size() - n);
        if (space_at_start(tail) == n) {
            return n;
        }
    }
    return 0;
}

// Indexes follow Fields::weekday (Monday 0) and, plus one, Fields::month.
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exact, case-sensitive match: "sun" or "SUN" finds nothing.
template <std::size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

// Only ASCII digits, with no sign, and empty text gives none. Every call in this file passes two
// or four digits, so value cannot overflow int.
std::optional<int> digits(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Values as read from the text, before any range check; parse_http_date validates them.
struct Fields {
    int weekday = 0;  // 0 Monday .. 6 Sunday
    int day = 0;
    int month = 0;  // 1..12
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "hh:mm:ss"
bool read_time(std::string_view text, Fields& f) {
    // Layout only: two digits, colon, two digits, colon, two digits. Values are not range-checked
    // here, so "99:99:99" passes and is refused later.
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') {
        return false;
    }
    auto h = digits(text.substr(0, 2));
    auto m = digits(text.substr(3, 2));
    auto s = digits(text.substr(6, 2));
    if (!h || !m || !s) {
        return false;
    }
    f.hour = *h;
    f.minute = *m;
    f.second = *s;
    return true;
}

bool read_month(std::string_view text, Fields& f) {
    auto m = index_of(kMonths, text);
    if (!m) {
        return false;
    }
    f.month = *m + 1;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> imf_fixdate(std::string_view t) {
    // Fixed 29-byte layout, e.g. "Sun, 06 Nov 1994 08:49:37 GMT": weekday at 0, day at 5, month at
    // 8, year at 12, time at 17. A one-digit day or any zone other than GMT fails.
    if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' ||
        t[16] != ' ' || t[25] != ' ' || t.substr(26) != "GMT") {
        return std::nullopt;
    }
    Fields f;
    auto wd = index_of(kShortDays, t.substr(0, 3));
    auto day = digits(t.substr(5, 2));
    auto year = digits(t.substr(12, 4));
    if (!wd || !day || !year || !read_month(t.substr(8, 3), f) || !read_time(t.substr(17, 8), f)) {
        return std::nullopt;
    }
    f.weekday = *wd;
    f.day = *day;
    f.year = *year;
    return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Fields> rfc850(std::string_view t) {
    // The long day name has a variable length, so the comma splits it from the fixed-width
    // remainder.
    const std::size_t comma = t.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    auto wd = index_of(kLongDays, t.substr(0, comma));
    if (!wd) {
        return std::nullopt;
    }
    // r starts at the comma, so its offsets are fixed: day at 2, month at 5, two-digit year at 9,
    // time at 12.
    const std::string_view r = t.substr(comma);  // ", 06-Nov-94 08:49:37 GMT"
    if (r.size() != 24 || r[1] != ' ' || r[4] != '-' || r[8] != '-' || r[11] != ' ' ||
        r[20] != ' ' || r.substr(21) != "GMT") {
        return std::nullopt;
    }
    Fields f;
    auto day = digits(r.substr(2, 2));
    auto year = digits(r.substr(9, 2));
    if (!day || !year || !read_month(r.substr(5, 3), f) || !read_time(r.substr(12, 8), f)) {
        return std::nullopt;
    }
    f.weekday = *wd;
    f.day = *day;
    // Two-digit years pivot at 70: "94" gives 1994 and "05" gives 2005, so this form never yields
    // a year before 1970.
    f.year = *year < 70 ? 2000 + *year : 1900 + *year;
    return f;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Fields> asctime(std::string_view t) {
    // asctime has no comma and no zone, and the day is right-aligned in two columns, as in "Nov
    // 6".
    if (t.size() != 24 || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[19] != ' ') {
        return std::nullopt;
    }
    Fields f;
    auto wd = index_of(kShortDays, t.substr(0, 3));
    // A space-padded day such as " 6" loses its space before digits(); "06" is accepted too, but
    // "6 " fails.
    std::string_view day_text = t.substr(8, 2);
    if (day_text[0] == ' ') {
        day_text.remove_prefix(1);
    }
    auto day = digits(day_text);
    auto year = digits(t.substr(20, 4));
    if (!wd || !day || !year || !read_month(t.substr(4, 3), f) || !read_time(t.substr(11, 8), f)) {
        return std::nullopt;
    }
    f.weekday = *wd;
    f.day = *day;
    f.year = *year;
    return f;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Moves to years that start in March, so the leap day falls at the end of the year; January
    // and February count in the previous year.
    y -= m <= 2 ? 1 : 0;
    // Floor division into 400-year eras, correct for negative years too.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the year counted from March 1, from the pattern of month lengths: March gives 0, and
    // January (month index 10) gives (1530 + 2) / 5 = 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 days make one 400-year era. For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year, 2100 is not. month must already be 1..12, or kDays is
    // indexed out of range.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    // Strips whole characters from both ends. The result is a view into the caller's text and must
    // not outlive it.
    while (std::size_t n = space_at_start(text)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = space_at_end(text)) {
        text.remove_suffix(n);
    }
    return text;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    text = trim_unicode_space(text);
    // Any non-ASCII character left after trimming refuses the text, since every layout below is
    // pure ASCII.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::nullopt;
        }
    }
    // Each reader checks its own exact length and separators, so the first that matches decides.
    std::optional<Fields> fields = imf_fixdate(text);
    if (!fields) {
        fields = rfc850(text);
    }
    if (!fields) {
        fields = asctime(text);
    }
    if (!fields) {
        return std::nullopt;
    }
    const Fields& f = *fields;
    // weekday is already 0..6 from the name tables, and the time fields come from unsigned digits,
    // so upper bounds are enough for them.
    if (f.year < 1970 || f.year > 9999 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 ||
        f.hour > 23 || f.minute > 59 || f.second > 59) {
        return std::nullopt;
    }
    // Catches dates such as 31 Apr or 29 Feb 1900, which pass the 1..31 check.
    if (f.day > days_in_month(f.year, f.month)) {
        return std::nullopt;
    }
    // days is never negative here because year >= 1970, so the remainder below cannot be negative.
    const std::int64_t days = days_from_civil(f.year, f.month, f.day);
    // 1970-01-01 was a Thursday (index 3 counting from Monday).
    if (static_cast<int>((days + 3) % 7) != f.weekday) {
        return std::nullopt;
    }
    // Fits easily in int64: year 9999 gives about 2.5e11 seconds.
    return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

namespace {

// "2026-12-16T08:44:29Z", "2026-12-16 09:44:29.5+01:00", "...+0100": the seconds of the
// instant, the fraction dropped.
std::optional<std::int64_t> rfc3339(std::string_view t) {
    // Needs at least "YYYY-MM-DDTHH:MM:SS" plus one zone character. Separators are checked before
    // any digit, and 'T', 't' or a space may join date and time.
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
        return std::nullopt;
    }
    const auto year = digits(t.substr(0, 4));
    const auto month = digits(t.substr(5, 2));
    const auto day = digits(t.substr(8, 2));
    const auto hour = digits(t.substr(11, 2));
    const auto minute = digits(t.substr(14, 2));
    const auto second = digits(t.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) {
        return std::nullopt;
    }
    // The seconds may be followed by a fraction, and a zone must always come after them.
    std::string_view rest = t.substr(19);
    // A '.' or ',' must be followed by at least one digit. The digits are skipped, so ".5" and
    // ".999999" both truncate to the whole second.
    if (rest.starts_with('.') || rest.starts_with(',')) {
        std::size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
            ++n;
        }
        if (n == 1) {
            return std::nullopt;
        }
        rest.remove_prefix(n);
    }
    std::int64_t offset = 0;  // seconds east of UTC
    if (rest == "Z" || rest == "z") {
        offset = 0;
    } else if ((rest.size() == 6 && rest[3] == ':') || rest.size() == 5) {
        if (rest[0] != '+' && rest[0] != '-') {
            return std::nullopt;
        }
        const auto oh = digits(rest.substr(1, 2));
        const auto om = digits(rest.substr(rest.size() - 2));
        if (!oh || !om || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        offset = (*oh * 3600 + *om * 60) * (rest[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // Short-circuit order keeps days_in_month from seeing a month outside 1..12.
    if (*year < 1970 || *year > 9999 || *month < 1 || *month > 12 || *day < 1 ||
        *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const std::int64_t local =
        days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    // Subtracting the offset turns local time into UTC: 09:44:29+01:00 becomes 08:44:29Z.
    // 1970-01-01T00:30:00+01:00 gives -1800 and is refused below.
    const std::int64_t utc = local - offset;
    if (utc < 0) {
        return std::nullopt;
    }
    return utc;
}

}  // namespace

// Tried on the untrimmed text, since parse_http_date trims for itself.
std::optional<std::int64_t> parse_modification_time(std::string_view text) {
    if (auto http = parse_http_date(text)) {
        return http;
    }
    // Trimmed again because the HTTP attempt keeps no trimmed view; the same non-ASCII rule then
    // covers RFC 3339 text.
    text = trim_unicode_space(text);
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::nullopt;
        }
    }
    return rfc3339(text);
}

}  // namespace vantorel::webdav
