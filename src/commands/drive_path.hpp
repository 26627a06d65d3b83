#pragma once

#include <cstddef>
#include <string_view>

#include "error/app_error.hpp"

namespace vantorel::commands {

// What common servers and file systems accept: a whole path, and one name.
inline constexpr std::size_t kMaxDrivePathBytes = 4096;
inline constexpr std::size_t kMaxDriveNameBytes = 255;

// The checks that a drive path sent from the page passes before any request.
// Each segment must be a name that every server reads as itself: not empty,
// not "." or "..", without a NUL or a "\" (some servers read it as "/"), and
// without a compatibility form (NFKC) that is "." or ".." or holds a "/" or a
// "\" ("‥", "．．", "a／b"), which a server that normalises names would read
// as another place. The path holds at most kMaxDrivePathBytes bytes and each
// segment kMaxDriveNameBytes. A single trailing "/" is allowed.
//
// Refusals are Other errors that quote the text shortened:
// "chemin distant invalide : {}", "chemin distant trop long ({} octets pour
// {} au plus) : {}", "nom trop long dans le chemin distant ({} octets pour {}
// au plus) : {}".

// An item below a zone (a zone and the drive's root are never a file
// command's to touch): at least two segments. `shown` is the text quoted.
Status check_drive_path(std::string_view path, std::string_view shown);

// A zone or a folder below one: at least one segment.
Status check_folder_path(std::string_view path, std::string_view shown);

// A zone: "/" and one segment, nothing after it. Its refusal says what a zone is.
Status check_zone_path(std::string_view path);

}  // namespace vantorel::commands
