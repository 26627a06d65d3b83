#include "sync/ignore.hpp"

#include <array>

namespace vantorel::sync {
namespace {

constexpr std::string_view kOwnPrefix = ".vantorel";
constexpr std::string_view kPartSuffix = ".vantorel-part";

constexpr std::array<std::string_view, 5> kSystemNames = {
    ".DS_Store", ".localized", ".TemporaryItems", "Thumbs.db", "desktop.ini",
};

constexpr std::array<std::string_view, 3> kPrefixes = {"._", "~$", ".~lock."};

constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only ASCII letters fold: a system name written with other letters is a
// different name, and no Unicode rule is applied.
constexpr bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept {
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

}  // namespace

bool is_ignored(std::string_view name) noexcept {
    if (name.starts_with(kOwnPrefix) || name.ends_with(kPartSuffix)) {
        return true;
    }
    for (std::string_view system : kSystemNames) {
        if (equal_ascii_nocase(name, system)) {
            return true;
        }
    }
    for (std::string_view prefix : kPrefixes) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace vantorel::sync
