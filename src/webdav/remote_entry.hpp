#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::webdav {

// One item of a folder listing as the server described it.
struct RemoteEntry {
    // Server-absolute drive path, percent-decoded, without trailing "/"; "/" for the root.
    std::string path;
    // The server's display name when it gave a non-empty one, else the last segment of path.
    std::string name;
    bool is_dir = false;
    // Bytes; always none for a folder.
    std::optional<std::uint64_t> size;
    // Unix seconds (UTC); kept for folders too.
    std::optional<std::int64_t> last_modified;
    // The entity tag as the server wrote it, quotes and any weak prefix kept.
    std::optional<std::string> etag = std::nullopt;

    bool operator==(const RemoteEntry&) const = default;
};

// A tag that If-Match can name: quoted and not weak. If-Match compares strongly, so a weak
// tag would never match, whatever the item.
inline bool is_strong_etag(std::string_view tag) {
    return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

}  // namespace vantorel::webdav
