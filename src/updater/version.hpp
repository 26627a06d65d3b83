#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace vantorel::updater {

// A semantic version (major.minor.patch, optional pre-release, ignored build
// metadata), ordered by semantic-versioning precedence.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;                     // not part of the ordering

    std::string to_string() const;
};

// Accepts a leading "v" ("v1.2.3"), as release tags often carry one.
Result<Version> parse_version(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace vantorel::updater
