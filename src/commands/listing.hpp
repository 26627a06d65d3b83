#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webdav/remote_entry.hpp"

namespace vantorel::commands {

// The full Unicode lower-case form of a UTF-8 text (a capital sigma that ends a
// word becomes the final small sigma); invalid bytes read as U+FFFD.
std::string unicode_lower(std::string_view text);

// Keeps one entry per path: the one with the latest modification time, an entry
// with a time before one without, the first in the answer otherwise. The
// result is in path order (UTF-8 bytes); `dropped` counts what was left out.
struct Deduplicated {
    std::vector<webdav::RemoteEntry> entries;
    std::size_t dropped = 0;
};
Deduplicated drop_duplicate_paths(std::vector<webdav::RemoteEntry> entries);

// Folders before files, then by the lower-case form of the name; ties keep the
// order they came in.
void sort_for_display(std::vector<webdav::RemoteEntry>& entries);

// {"path","name","isDir","size","lastModified"}; a folder's size is always null.
nlohmann::ordered_json listing_entry_json(const webdav::RemoteEntry& entry);

// One zone as the web interface shows it.
struct Zone {
    std::string path;
    std::string name;
    bool writable = false;
    bool server_writable = false;
    bool forced = false;
    std::optional<std::string> allow;

    nlohmann::ordered_json to_json() const;
    bool operator==(const Zone&) const = default;
};

// Whether an Allow value lists PUT: one of its comma-separated pieces, trimmed,
// equals "PUT" ignoring ASCII case.
bool allow_lists_put(std::string_view allow);

// The zone of a top-level folder from the Allow value that OPTIONS gave (none
// when the request failed or the header was absent or unusable) and the user's
// forced lists, matched exactly.
Zone make_zone(const webdav::RemoteEntry& folder, std::optional<std::string> allow,
               const std::vector<std::string>& forced_writable,
               const std::vector<std::string>& forced_readonly);

}  // namespace vantorel::commands
