#include "appconfig/assets.hpp"

#include <algorithm>

namespace vantorel::appconfig {

namespace {

// The shell adds no inline script of its own to pages, and the index page has
// none, so there is nothing to allow by hash.
constexpr std::span<const std::string_view> kGlobalHashes{};
constexpr DocumentHashes kDocumentHashes[] = {{"/index.html", {}}};

}  // namespace

std::optional<std::span<const unsigned char>> AssetTable::get(std::string_view path) const {
    auto found = std::lower_bound(
        files.begin(), files.end(), path,
        [](const EmbeddedFile& file, std::string_view wanted) { return file.path < wanted; });
    if (found == files.end() || found->path != path) {
        return std::nullopt;
    }
    return found->bytes;
}

std::span<const std::string_view> AssetTable::hashes_for(std::string_view path) const {
    for (const auto& document : document_hashes) {
        if (document.path == path) {
            return document.hashes;
        }
    }
    return {};
}

AssetTable embedded_assets() {
    return AssetTable{embedded_files(), kGlobalHashes, kDocumentHashes};
}

}  // namespace vantorel::appconfig
