#pragma once

#include <filesystem>
#include <optional>
#include <string>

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
};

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

}  // namespace vantorel::sync
