#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorel::webdav {

// Unix seconds of an HTTP-date in any of its three forms (IMF-fixdate, the obsolete RFC 850
// form, asctime), GMT only, years 1970 to 9999; none for anything else, a date that does not
// exist or a day name that does not match the date included. Unicode white space around the
// text is ignored.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// A modification time as listings write it: an HTTP-date (parse_http_date), else an RFC 3339
// timestamp (2026-12-16T08:44:29Z, with "Z" or a numeric offset, a fraction of a second
// dropped), years 1970 to 9999 in UTC; none for a time without a zone or anything else.
std::optional<std::int64_t> parse_modification_time(std::string_view text);

// Unicode white space removed at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vantorel::webdav
