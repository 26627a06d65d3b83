#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "sync/decisions.hpp"

namespace vantorel::sync {

// What the pass saw of both sides, before it decides anything.
struct SideViews {
    const RemoteEntries& remote;
    bool zone_missing = false;  // the zone's listing answered NotFound
    const LocalEntries& local;
    const StoredEntries& stored;
    std::optional<std::string> recorded_device;  // where the record was built
    std::optional<std::string> device;           // where the root is now
    // The root folder's own inode when the record was built, and now: another
    // inode is another folder put in the root's place.
    std::optional<std::uint64_t> recorded_inode = std::nullopt;
    std::optional<std::uint64_t> inode = std::nullopt;
};

// Whether a local item is the recorded file `row` as the record left it, wherever it lies
// now: what proves that a root still holds what the record knows. A name alone, a folder's
// above all, proves nothing: any folder put in the root's place may hold one.
bool found_by_stamp(const LocalEntry& item, const StoredItem& row);

// A side that looks empty, or a root on another volume, while the record
// knows files there, is far likelier an unmounted disk, a server hiccup or a
// renamed zone than a user's wish: taken at its word, it would delete every
// file of the other side. The pass then stops before any action, and goes on
// by itself once the side is back. Both sides empty stop nothing: a user who
// wants a zone emptied empties both.
Status check_sides(const std::filesystem::path& sync_root, std::string_view zone,
                   const SideViews& views);

// The device that holds `folder` (following links), as the record keeps it;
// none when it cannot be examined.
std::optional<std::string> device_of(const std::filesystem::path& folder);

// The folder itself, following links, as the record keeps it.
struct FolderIdentity {
    std::string device;
    std::uint64_t inode = 0;
};
// None when it cannot be examined.
std::optional<FolderIdentity> identity_of(const std::filesystem::path& folder);

// A device number as the record keeps it.
std::string device_text(std::uint64_t device);

// A folder below the root that was a mount point when the record was built.
struct RecordedMount {
    std::string key;
    std::string device;
};

// The recorded mount points whose volume is gone: the folder stands on
// another device than when recorded (most often its parent's: the volume was
// unmounted), and holds nothing the record knows below it, while the record
// does know something there. Like an unmounted root, such a folder is held
// until its volume is back. `now` holds the mount points the walk met.
std::vector<std::string> absent_volumes(const std::vector<RecordedMount>& recorded,
                                        const std::vector<RecordedMount>& now,
                                        const LocalEntries& local, const StoredEntries& stored);

}  // namespace vantorel::sync
