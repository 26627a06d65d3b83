/*
 * Tells whether one name is to be skipped, by matching its own prefix and suffix, a few system
 * names without regard to ASCII case, and a few prefixes with case kept.
 */
#include "sync/ignore.hpp"

#include <array>

#include "text/text.hpp"

namespace vantorel::sync {
namespace {

constexpr std::string_view kOwnPrefix = ".vantorel";
constexpr std::string_view kPartSuffix = ".vantorel-part";

constexpr std::array<std::string_view, 5> kSystemNames = {
    ".DS_Store", ".localized", ".TemporaryItems", "Thumbs.db", "desktop.ini",
};

constexpr std::array<std::string_view, 3> kPrefixes = {"._", "~$", ".~lock."};

}  // namespace

bool is_ignored(std::string_view name) noexcept {
    // Catches ".vantorel-state" by the prefix and "report.pdf.vantorel-part" by the suffix.
    if (name.starts_with(kOwnPrefix) || name.ends_with(kPartSuffix)) {
        return true;
    }
    // Only ASCII letters fold: a system name written with other letters is a
    // different name.
    for (std::string_view system : kSystemNames) {
        if (text::equals_ignoring_ascii_case(name, system)) {
            return true;
        }
    }
    // Unlike the system names, these prefixes match case for case.
    for (std::string_view prefix : kPrefixes) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace vantorel::sync
