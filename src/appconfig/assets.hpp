#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vantorel::appconfig {

// One file of the web interface's build output, as compiled into the program.
struct EmbeddedFile {
    std::string_view path;  // absolute, with a leading "/"
    std::span<const unsigned char> bytes;
};

// The script-hash sources ('sha256-…') that the policy of one HTML document adds.
struct DocumentHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

// The embedded web interface: its files, sorted by path, and the script-hash
// sources the policy of its HTML documents receives.
struct AssetTable {
    std::span<const EmbeddedFile> files;
    std::span<const std::string_view> global_hashes;
    std::span<const DocumentHashes> document_hashes;

    // The bytes stored for exactly this path.
    std::optional<std::span<const unsigned char>> get(std::string_view path) const;
    // The document's own hash sources (none for a path without an entry).
    std::span<const std::string_view> hashes_for(std::string_view path) const;
};

// The files generated from the build output at build time.
std::span<const EmbeddedFile> embedded_files();

// The table the program serves: the embedded files with the build's hash lists.
AssetTable embedded_assets();

}  // namespace vantorel::appconfig
