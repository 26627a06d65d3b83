#include "sync/guard.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace vantorel::sync {
namespace {

// Whether a file the record knows is still at its path, unchanged: then the
// root holds the record's files, whatever device number it now has (some file
// systems get a new one at each mount).
bool holds_known_items(const LocalEntries& local, const StoredEntries& stored) {
    for (const auto& [path, row] : stored) {
        if (const LocalEntry* item = local.find(path);
            item != nullptr && found_by_stamp(*item, row)) {
            return true;
        }
    }
    return false;
}

// Whether the root still holds a file the record knows: at its path or moved
// (a rename or a move into a new folder keeps its stamp); or, in the very
// folder the record was built on, a recorded file at its path, edited since.
bool local_holds_recorded(const LocalEntries& local, const StoredEntries& stored,
                          bool same_folder) {
    // Without a recorded file (all held back, or only folders recorded), no
    // file of the other side is at stake, and a recorded folder at its path
    // still counts: the server's folders go only empty.
    const bool files_recorded = std::any_of(stored.begin(), stored.end(),
                                            [](const auto& item) { return !item.second.is_dir(); });
    if (!files_recorded) {
        return std::any_of(stored.begin(), stored.end(), [&local](const auto& item) {
            const LocalEntry* there = local.find(item.first);
            return there != nullptr && there->is_dir;
        });
    }
    if (holds_known_items(local, stored)) {
        return true;
    }
    if (same_folder) {
        for (const auto& [path, row] : stored) {
            if (const LocalEntry* item = local.find(path);
                item != nullptr && !item->is_dir && !row.is_dir()) {
                return true;
            }
        }
    }
    // Moved files: only rows of the same local size and time, or of the same identity, can
    // match.
    std::multimap<std::pair<std::int64_t, std::int64_t>, const StoredItem*> by_stamp;
    std::set<std::pair<std::uint64_t, std::int64_t>> identities;
    for (const auto& [path, row] : stored) {
        if (!row.is_dir() && row.local_size() && row.local_mtime()) {
            by_stamp.emplace(std::pair{*row.local_size(), *row.local_mtime()}, &row);
        }
        if (!row.is_dir() && row.detailed() && row.identity() != 0) {
            identities.emplace(row.identity(), *row.local_size());
        }
    }
    for (const auto& [path, item] : local) {
        if (item.is_dir) {
            continue;
        }
        if (identities.contains({item.identity(), static_cast<std::int64_t>(item.size)})) {
            return true;
        }
        const auto [first, last] =
            by_stamp.equal_range({static_cast<std::int64_t>(item.size), item.mtime});
        for (auto it = first; it != last; ++it) {
            if (found_by_stamp(item, *it->second)) {
                return true;
            }
        }
    }
    return false;
}

using Stamp = std::pair<std::int64_t, std::int64_t>;

// Whether the zone still holds a file the record knows: at its path, edited or not (the
// server gives nothing that tells another zone from this one, and colleagues edit files in
// place), or moved, with the size and time the server gave it (a MOVE keeps both). A
// folder of a recorded name does not count, unless the record holds no file at all.
bool remote_holds_recorded(const RemoteEntries& remote, const StoredEntries& stored) {
    const bool files_recorded = std::any_of(stored.begin(), stored.end(),
                                            [](const auto& item) { return !item.second.is_dir(); });
    std::set<Stamp> stamps;
    for (const auto& [path, row] : stored) {
        const RemoteItem* there = remote.find(path);
        if (there != nullptr && there->is_dir() == row.is_dir() &&
            (!files_recorded || !row.is_dir())) {
            return true;
        }
        if (!row.is_dir() && row.remote_size() && row.remote_mtime()) {
            stamps.insert(Stamp{*row.remote_size(), *row.remote_mtime()});
        }
    }
    for (const auto& [path, item] : remote) {
        if (item.is_dir() || !item.size() || !item.last_modified()) {
            continue;
        }
        if (stamps.contains(
                Stamp{static_cast<std::int64_t>(*item.size()), *item.last_modified()})) {
            return true;
        }
    }
    return false;
}

bool strictly_below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder) &&
           path[folder.size()] == '/';
}

}  // namespace

bool found_by_stamp(const LocalEntry& item, const StoredItem& row) {
    if (item.is_dir || row.is_dir()) {
        return false;
    }
    const auto size = row.local_size();
    if (!size || *size < 0 || static_cast<std::uint64_t>(*size) != item.size) {
        return false;
    }
    // Its identity tells a file the record knows however it was renamed or touched since (an
    // inode number freed and given again also needs the same length); its time tells it where
    // the row has no identity, or where the file was copied back.
    if (row.detailed() && row.identity() != 0 && row.identity() == item.identity()) {
        return true;
    }
    const auto mtime = row.local_mtime();
    return mtime && *mtime == item.mtime;
}

Status check_sides(const std::filesystem::path& sync_root, std::string_view zone,
                   const SideViews& views) {
    if (views.stored.empty() || (views.local.empty() && views.remote.empty())) {
        return {};
    }
    if (views.local.empty()) {
        return fail(AppError::other(fmt::format(
            "Dossier local vide : {}. Rien n'est supprimé sur le drive ; la synchronisation est "
            "en pause tant que son contenu n'est pas de retour.",
            sync_root.string())));
    }
    if (views.remote.empty()) {
        return fail(AppError::other(fmt::format(
            "{} : {}. Rien n'est supprimé sur cette machine ; la synchronisation est en pause "
            "tant que son contenu n'est pas de retour.",
            views.zone_missing ? "Zone introuvable sur le drive" : "Zone vide sur le drive",
            zone)));
    }
    if (views.recorded_device && views.device && *views.recorded_device != *views.device &&
        !holds_known_items(views.local, views.stored)) {
        return fail(AppError::other(fmt::format(
            "Dossier local sur un autre volume : {}. Rien n'est supprimé sur le drive ; la "
            "synchronisation est en pause tant que son volume n'est pas de retour.",
            sync_root.string())));
    }
    // A folder put in the root's place, or a zone in the zone's, with new
    // items in it: taken at its word, every recorded item would be deleted
    // on the other side. Items renamed or moved keep their size and time,
    // and still count as there; a folder of a recorded name does not, nor,
    // once the root is another folder than the one the record was built on,
    // a file of a recorded name. The record rebuilt from scratch (signing in
    // again) compares both sides instead, and deletes nothing.
    const bool same_folder =
        !views.recorded_inode || !views.inode || *views.recorded_inode == *views.inode;
    if (!local_holds_recorded(views.local, views.stored, same_folder)) {
        return fail(AppError::other(fmt::format(
            "Dossier local remplacé : {}. Aucun des éléments suivis n'y est plus ; rien n'est "
            "supprimé sur le drive et la synchronisation est en pause. Pour repartir de ce "
            "dossier, déconnectez-vous puis reconnectez-vous : les deux côtés seront comparés "
            "sans rien supprimer.",
            sync_root.string())));
    }
    if (!remote_holds_recorded(views.remote, views.stored)) {
        return fail(AppError::other(fmt::format(
            "Zone remplacée sur le drive : {}. Aucun des éléments suivis n'y est plus ; rien "
            "n'est supprimé sur cette machine et la synchronisation est en pause. Pour repartir "
            "de cette zone, déconnectez-vous puis reconnectez-vous : les deux côtés seront "
            "comparés sans rien supprimer.",
            zone)));
    }
    return {};
}

std::string device_text(std::uint64_t device) {
    return fmt::format("{}:{}", major(device), minor(device));
}

std::optional<std::string> device_of(const std::filesystem::path& folder) {
    const auto identity = identity_of(folder);
    return identity ? std::optional<std::string>(identity->device) : std::nullopt;
}

std::optional<FolderIdentity> identity_of(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FolderIdentity{device_text(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::vector<std::string> absent_volumes(const std::vector<RecordedMount>& recorded,
                                        const std::vector<RecordedMount>& now,
                                        const LocalEntries& local, const StoredEntries& stored) {
    std::vector<std::string> absent;
    for (const auto& mount : recorded) {
        const LocalEntry* folder = local.find(mount.key);
        if (folder == nullptr || !folder->is_dir) {
            continue;  // gone altogether: removed as any folder is
        }
        const auto there =
            std::find_if(now.begin(), now.end(), [&](const auto& m) { return m.key == mount.key; });
        if (there != now.end() && there->device == mount.device) {
            continue;
        }
        bool knows_below = false;
        bool still_there = false;
        const std::string prefix = mount.key + '/';
        auto it =
            std::lower_bound(stored.begin(), stored.end(), std::string_view(prefix),
                             [](const auto& item, std::string_view p) { return item.first < p; });
        for (; it != stored.end() && strictly_below(it->first, mount.key); ++it) {
            const auto& [path, row] = *it;
            knows_below = true;
            const LocalEntry* item = local.find(path);
            if (item != nullptr && item->is_dir == row.is_dir() &&
                (row.is_dir() || !local_changed(*item, row))) {
                still_there = true;
                break;
            }
        }
        if (knows_below && !still_there) {
            absent.push_back(mount.key);
        }
    }
    return absent;
}

}  // namespace vantorel::sync
