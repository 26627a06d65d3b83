/*
 * Validates drive paths before any request, through one private check that three public entry
 * points call with a shape: item, folder or zone. check tests the whole path's byte length and its
 * leading "/", then walks the segments between slashes. For each segment it limits the byte length
 * and asks reads_as_another_place whether a server that normalises names could read it as another
 * place. Last, it counts the segments against the shape. Each refusal is a failed Status with an
 * Other error that quotes the shown text shortened, and zones get their own message.
 */
#include "commands/drive_path.hpp"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "text/text.hpp"

namespace vantorel::commands {

namespace {

// The shape sets how many segments a path needs and whether one trailing slash is trimmed before
// the segments are split.
enum class Shape { Zone, Folder, Item };

// Whether a server that reads names in their compatibility form would take
// this segment for another place than the name it shows.
bool reads_as_another_place(std::string_view segment) {
    // The raw tests need no ICU. An empty segment comes from "//" or from a path that is only "/".
    // The two-argument string_view makes the NUL one of the bytes searched for, rather than ending
    // the literal.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || nfkc == nullptr) {
        // Without the tables nothing can be said of the name: refused.
        return true;
    }
    const auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(segment.data(), static_cast<int32_t>(segment.size())));
    const icu::UnicodeString folded = nfkc->normalize(unicode, status);
    if (U_FAILURE(status)) {
        return true;
    }
    // Only the folded form is compared here, since the raw test above already refused the plain
    // spellings.
    return folded == icu::UnicodeString(u".") || folded == icu::UnicodeString(u"..") ||
           folded.indexOf(u'/') >= 0 || folded.indexOf(u'\\') >= 0;
}

Status check(std::string_view path, std::string_view shown, Shape shape) {
    const auto refused = [&] {
        if (shape == Shape::Zone) {
            return fail(AppError::other(fmt::format(
                "Zone invalide : « {} ». Une zone est un dossier à la racine du drive, comme "
                "« /Mon Drive ».",
                text::shortened(shown))));
        }
        return fail(
            AppError::other(fmt::format("chemin distant invalide : {}", text::shortened(shown))));
    };
    // The limit counts the whole path in bytes, leading "/" included, and is tested before any
    // segment is split.
    if (path.size() > kMaxDrivePathBytes) {
        return fail(
            AppError::other(fmt::format("chemin distant trop long ({} octets pour {} au plus) : {}",
                                        path.size(), kMaxDrivePathBytes, text::shortened(shown))));
    }
    if (!path.starts_with('/')) {
        return refused();
    }
    std::string_view rest = path.substr(1);
    // A zone keeps its trailing slash, so "/Mon Drive/" ends in an empty segment and is refused.
    // Other shapes lose exactly one slash: "/a//" becomes "a/", whose empty last segment is still
    // refused.
    if (shape != Shape::Zone && rest.ends_with('/')) {
        rest.remove_suffix(1);
    }
    std::size_t segments = 0;
    // Each pass takes the text up to the next slash. When none is left, substr(0, npos) takes the
    // rest, which is checked before the loop ends. For the path "/", rest is empty and its one
    // empty segment is refused.
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.size() > kMaxDriveNameBytes) {
            return fail(AppError::other(
                fmt::format("nom trop long dans le chemin distant ({} octets pour {} au plus) : {}",
                            segment.size(), kMaxDriveNameBytes, text::shortened(segment))));
        }
        if (reads_as_another_place(segment)) {
            return refused();
        }
        ++segments;
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    // Example: "/Zone/doc.txt" has two segments, so it fits Item and Folder but not Zone. "/Zone"
    // fits Zone and Folder only.
    const bool fits = shape == Shape::Zone     ? segments == 1
                      : shape == Shape::Folder ? segments >= 1
                                               : segments >= 2;
    if (!fits) {
        return refused();
    }
    return {};
}

}  // namespace

Status check_drive_path(std::string_view path, std::string_view shown) {
    return check(path, shown, Shape::Item);
}

Status check_folder_path(std::string_view path, std::string_view shown) {
    return check(path, shown, Shape::Folder);
}

// With no separate display text, the refusal quotes the path itself.
Status check_zone_path(std::string_view path) {
    return check(path, path, Shape::Zone);
}

}  // namespace vantorel::commands
