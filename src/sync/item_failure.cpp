#include "sync/item_failure.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "webdav/client.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;

bool absent(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return false;
    }
    // A folder above replaced by a file is as gone as a removed one.
    return errno == ENOENT || errno == ENOTDIR;
}

// The item, or a folder between it and the root, removed since the walk. A root
// that went itself (an unmounted disk, a removed folder) is the whole pass's trouble.
bool vanished_locally(const ItemPlace& place) {
    struct stat st {};
    if (place.local.empty() || ::stat(place.sync_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    if (place.seen_locally && absent(place.local)) {
        return true;
    }
    const std::size_t root_length = place.sync_root.native().size();
    for (fs::path folder = place.local.parent_path(); folder.native().size() > root_length;
         folder = folder.parent_path()) {
        if (absent(folder)) {
            return true;
        }
    }
    return false;
}

std::uint16_t status_of(const AppError& error) {
    switch (error.kind()) {
        case error::ErrorKind::NotFound:
            return 404;
        case error::ErrorKind::MissingParent:
            return 409;
        case error::ErrorKind::Http:
            return error.status();
        default:
            return 0;
    }
}

}  // namespace

FailureScope scope_of(const AppError& error, const ItemPlace& place) {
    switch (status_of(error)) {
        case 404:
        case 409:
        case 410:
        case 423:
            return FailureScope::Item;
        default:
            break;
    }
    // A failure of this machine's own (kind Other) is the item's only when the
    // item went: a full or failing disk stays the pass's, whichever item met it.
    if (error.kind() == error::ErrorKind::Other && vanished_locally(place)) {
        return FailureScope::Item;
    }
    return FailureScope::Pass;
}

std::string left_for_next_pass(std::string_view path, const AppError& error) {
    std::string why;
    if (const std::uint16_t status = status_of(error); status != 0) {
        // The answer itself, rather than "parent missing", which would send the user
        // looking on this machine for what the server lacks.
        why = fmt::format("le serveur a répondu {}", webdav::status_text(status));
    } else {
        why = error.message();
        while (!why.empty() && why.back() == '.') {
            why.pop_back();
        }
    }
    return fmt::format("{} laissé de côté jusqu'à la prochaine passe : {}.", path, why);
}

}  // namespace vantorel::sync
