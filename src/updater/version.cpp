/*
 * Parses semantic-version text into Version, prints it back and orders two versions by precedence.
 * parse_version works from the right: it takes build metadata after the first '+', then
 * pre-release identifiers after the first '-' of what remains, then exactly three core numbers.
 * compare looks at the core first and at the pre-release only on a tie. It never looks at build.
 */
#include "updater/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>

namespace vantorel::updater {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// A numeric core part: digits, no leading zero, fits in 64 bits.
std::optional<std::uint64_t> core_number(std::string_view text) {
    // Rejects "" and "01" but accepts "0".
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // A part above 18446744073709551615 fails with result_out_of_range instead of wrapping.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Empty pieces are kept, so "1..2" yields "1", "", "2", and callers can reject doubled or trailing
// dots. When find returns npos, the last substr takes the rest of the text.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto at = text.find(sep, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Example: "9" < "10" by length, "2" < "alpha" because numeric identifiers rank below alphanumeric
// ones, and "alpha" < "beta" byte-wise.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool a_num = is_digits(a);
    bool b_num = is_digits(b);
    if (a_num && b_num) {
        // No leading zeros (checked at parse time), so length orders first.
        if (a.size() != b.size()) {
            return a.size() <=> b.size();
        }
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num) {
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

}  // namespace

// A leading "v" given to parse_version is not restored, so "v1.2.3" prints as "1.2.3".
std::string Version::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        out += (i == 0 ? '-' : '.');
        out += pre_release[i];
    }
    if (!build.empty()) {
        out += '+';
        out += build;
    }
    return out;
}

Result<Version> parse_version(std::string_view text) {
    auto invalid = [&] {
        return fail(AppError::protocol(fmt::format("numéro de version invalide : « {} »", text)));
    };
    std::string_view rest = text;
    if (rest.starts_with('v')) {
        rest.remove_prefix(1);
    }
    Version version;
    // '+' is split off first so that a hyphen inside build metadata, as in "1.0.0+exp-sha.5", is
    // not read as a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto part : split(build, '.')) {
            if (!is_identifier(part)) {
                return invalid();
            }
        }
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first '-' separates, so identifiers may hold hyphens: "1.0.0-x-y.1" gives "x-y" and
    // "1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split(rest.substr(dash + 1), '.')) {
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) {
                return invalid();
            }
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3) {
        return invalid();
    }
    auto major = core_number(core[0]);
    auto minor = core_number(core[1]);
    auto patch = core_number(core[2]);
    if (!major || !minor || !patch) {
        return invalid();
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

// Example: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0; build metadata never changes the
// result.
std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        c != 0) {
        return c;
    }
    // A release ranks above any of its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // Reached only when at least one side is a release. Two releases are equal; otherwise the
        // release side wins.
        return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
               : a.pre_release.empty()                      ? std::strong_ordering::greater
                                                            : std::strong_ordering::less;
    }
    std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) {
            return c;
        }
    }
    // Every shared identifier is equal, so the longer list ranks higher: "alpha.1" is above
    // "alpha".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace vantorel::updater
