#include "sync/guard.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

namespace vantorel::sync {
namespace {

// Whether anything the record knows is still there, unchanged: then the root
// holds the record's files, whatever device number it now has (some file
// systems get a new one at each mount).
bool holds_known_items(const LocalEntries& local, const StoredEntries& stored) {
    for (const auto& [path, row] : stored) {
        const LocalEntry* item = local.find(path);
        if (item == nullptr || item->is_dir != row.is_dir()) {
            continue;
        }
        if (row.is_dir() || !local_changed(*item, row)) {
            return true;
        }
    }
    return false;
}

// Whether `side` still holds any path the record knows, whatever it holds
// there now. Both tables are sorted by path.
template <class Side>
bool holds_a_recorded_path(const Side& side, const StoredEntries& stored) {
    auto a = side.begin();
    auto b = stored.begin();
    while (a != side.end() && b != stored.end()) {
        if (a->first == b->first) {
            return true;
        }
        if (a->first < b->first) {
            ++a;
        } else {
            ++b;
        }
    }
    return false;
}

using Stamp = std::pair<std::int64_t, std::int64_t>;

// Whether a side still holds a recorded item, at its path or moved: a file
// with the size and time the record gave it on that side (a rename or a move
// into a new folder keeps both). `stamp_of_row` and `stamp_of_item` give a
// stamp, or none when they lack one.
template <class Side, class RowStamp, class ItemStamp>
bool holds_recorded(const Side& side, const StoredEntries& stored, RowStamp stamp_of_row,
                    ItemStamp stamp_of_item) {
    if (holds_a_recorded_path(side, stored)) {
        return true;
    }
    std::set<Stamp> stamps;
    for (const auto& [path, row] : stored) {
        if (const auto stamp = stamp_of_row(row)) {
            stamps.insert(*stamp);
        }
    }
    for (const auto& [path, item] : side) {
        if (const auto stamp = stamp_of_item(item); stamp && stamps.contains(*stamp)) {
            return true;
        }
    }
    return false;
}

bool local_holds_recorded(const LocalEntries& local, const StoredEntries& stored) {
    return holds_recorded(
        local, stored,
        [](const StoredItem& row) -> std::optional<Stamp> {
            if (row.is_dir() || !row.local_size() || !row.local_mtime()) {
                return std::nullopt;
            }
            return Stamp{*row.local_size(), *row.local_mtime()};
        },
        [](const LocalEntry& item) -> std::optional<Stamp> {
            if (item.is_dir) {
                return std::nullopt;
            }
            return Stamp{static_cast<std::int64_t>(item.size), item.mtime};
        });
}

bool remote_holds_recorded(const RemoteEntries& remote, const StoredEntries& stored) {
    return holds_recorded(
        remote, stored,
        [](const StoredItem& row) -> std::optional<Stamp> {
            if (row.is_dir() || !row.remote_size() || !row.remote_mtime()) {
                return std::nullopt;
            }
            return Stamp{*row.remote_size(), *row.remote_mtime()};
        },
        [](const RemoteItem& item) -> std::optional<Stamp> {
            if (item.is_dir() || !item.size() || !item.last_modified()) {
                return std::nullopt;
            }
            return Stamp{static_cast<std::int64_t>(*item.size()), *item.last_modified()};
        });
}

bool strictly_below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder) &&
           path[folder.size()] == '/';
}

}  // namespace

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
    // and still count as there. The record rebuilt from scratch (signing in again)
    // compares both sides instead, and deletes nothing.
    if (!local_holds_recorded(views.local, views.stored)) {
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
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return device_text(st.st_dev);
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
