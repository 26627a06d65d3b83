#include "sync/decisions.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

// Which uploads and deletions of a plan are one move: files paired by identity or by
// stamp, and folders whose every recorded file went to one new folder.

namespace vantorel::sync {

void detect_renames(Actions& actions, const LocalEntries& local, const StoredEntries& stored) {
    using Key = std::pair<std::int64_t, std::int64_t>;
    std::map<Key, std::vector<std::string>> uploads;
    std::map<Key, std::vector<std::string>> deletions;
    // By identity first: a rename keeps the file's device and inode, and its size and time
    // to the nanosecond. The time tells a moved file from a new one that took the inode a
    // deleted file freed (file systems hand freed inodes out again at once).
    using Identity = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>;
    std::map<Identity, std::vector<std::string>> uploads_of;
    std::map<Identity, std::vector<std::string>> deletions_of;
    for (const auto& [path, action] : actions) {
        if (action.kind == ActionKind::Upload && !stored.contains(path)) {
            if (const LocalEntry* item = local.find(path); item != nullptr && !item->is_dir) {
                uploads[{static_cast<std::int64_t>(item->size), item->mtime}].push_back(path);
                if (item->inode != 0) {
                    uploads_of[{item->identity(), item->size, item->mtime, item->mtime_ns}]
                        .push_back(path);
                }
            }
        } else if (action.kind == ActionKind::DeleteRemote) {
            const StoredItem* row = stored.find(path);
            if (row != nullptr && row->detailed()) {
                deletions_of[{row->identity(), static_cast<std::uint64_t>(*row->local_size()),
                              *row->local_mtime(), row->mtime_ns()}]
                    .push_back(path);
            } else if (row != nullptr && row->local_size() && row->local_mtime()) {
                deletions[{*row->local_size(), *row->local_mtime()}].push_back(path);
            }
        }
    }
    std::map<std::string, std::string> renames;  // new path -> old path
    std::set<std::string> old_paths;
    std::set<std::string> paired;  // new paths taken by identity
    for (const auto& [identity, deleted] : deletions_of) {
        const auto it = uploads_of.find(identity);
        if (it == uploads_of.end() || deleted.size() != 1 || it->second.size() != 1) {
            continue;
        }
        renames.emplace(it->second.front(), deleted.front());
        old_paths.insert(deleted.front());
        paired.insert(it->second.front());
    }
    for (auto& [key, new_paths] : uploads) {
        std::erase_if(new_paths, [&](const std::string& p) { return paired.contains(p); });
    }
    for (const auto& [key, deleted] : deletions) {
        const auto it = uploads.find(key);
        if (it == uploads.end() || deleted.size() != 1 || it->second.size() != 1) {
            continue;
        }
        renames.emplace(it->second.front(), deleted.front());
        old_paths.insert(deleted.front());
    }
    if (renames.empty()) {
        return;
    }
    std::erase_if(actions, [&](const auto& pair) {
        return pair.second.kind == ActionKind::DeleteRemote && old_paths.contains(pair.first);
    });
    for (auto& [path, action] : actions) {
        const auto it = renames.find(path);
        if (it != renames.end() && action.kind == ActionKind::Upload) {
            action = SyncAction{ActionKind::Move, it->second};
        }
    }
}

namespace {

bool at_or_below(std::string_view path, std::string_view folder) {
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The first item of a sorted table whose path starts with `prefix`.
template <class Table>
auto first_below(const Table& table, std::string_view prefix) {
    return std::lower_bound(table.begin(), table.end(), prefix,
                            [](const auto& item, std::string_view p) { return item.first < p; });
}

// The new folder that every file the record knows below `old` moved into, each at the
// same place below it; none when they did not all go to one, or when none is known.
std::optional<std::string> common_destination(
    std::string_view old, const StoredEntries& stored,
    const std::map<std::string_view, std::string_view>& moved_to) {
    const std::string prefix = std::string(old) + '/';
    std::optional<std::string> to;
    for (auto it = first_below(stored, prefix); it != stored.end() && it->first.starts_with(prefix);
         ++it) {
        if (it->second.is_dir()) {
            continue;
        }
        const auto move = moved_to.find(it->first);
        const std::string_view rel = it->first.substr(prefix.size());
        if (move == moved_to.end() || move->second.size() <= rel.size() + 1 ||
            !move->second.ends_with(rel) ||
            move->second[move->second.size() - rel.size() - 1] != '/') {
            return std::nullopt;
        }
        const std::string_view folder =
            move->second.substr(0, move->second.size() - rel.size() - 1);
        if (to && *to != folder) {
            return std::nullopt;
        }
        to = std::string(folder);
    }
    return to;
}

// Whether the folder `old` can go to `to` whole: `to` is new on both the server and the
// record, and a local folder; every folder known below `old` is there below `to` and no
// other; the server holds nothing below `old` that the record does not know.
bool moves_whole(const std::string& old, const std::string& to, const RemoteEntries& remote,
                 const LocalEntries& local, const StoredEntries& stored) {
    const LocalEntry* there = local.find(to);
    if (there == nullptr || !there->is_dir || remote.contains(to) || stored.contains(to) ||
        at_or_below(to, old) || at_or_below(old, to)) {
        return false;
    }
    const std::string from_prefix = old + '/';
    const std::string to_prefix = to + '/';
    for (auto it = first_below(stored, from_prefix);
         it != stored.end() && it->first.starts_with(from_prefix); ++it) {
        if (it->second.is_dir()) {
            const LocalEntry* folder =
                local.find(to_prefix + std::string(it->first.substr(from_prefix.size())));
            if (folder == nullptr || !folder->is_dir) {
                return false;
            }
        }
    }
    for (auto it = first_below(remote, from_prefix);
         it != remote.end() && it->first.starts_with(from_prefix); ++it) {
        if (!stored.contains(it->first)) {
            return false;
        }
    }
    for (auto it = first_below(local, to_prefix);
         it != local.end() && it->first.starts_with(to_prefix); ++it) {
        if (!it->second.is_dir) {
            continue;
        }
        const StoredItem* row =
            stored.find(from_prefix + std::string(it->first.substr(to_prefix.size())));
        if (row == nullptr || !row->is_dir()) {
            return false;
        }
    }
    return true;
}

}  // namespace

void detect_folder_moves(Plan& plan, const RemoteEntries& remote, const LocalEntries& local,
                         const StoredEntries& stored) {
    std::map<std::string_view, std::string_view> moved_to;  // old path -> new path
    for (const auto& [path, action] : plan.actions) {
        if (action.kind == ActionKind::Move) {
            moved_to.emplace(action.from, path);
        }
    }
    if (moved_to.empty()) {
        return;
    }
    // The folders to remove on the server are still in byte order here: a folder comes
    // before those below it, which its own move takes along (other paths may come between).
    std::vector<std::pair<std::string, std::string>> moves;  // (new folder, old folder)
    for (const auto& old : plan.folders_to_remove_remotely) {
        if (std::any_of(moves.begin(), moves.end(),
                        [&old](const auto& move) { return at_or_below(old, move.second); })) {
            continue;
        }
        auto to = common_destination(old, stored, moved_to);
        if (to && moves_whole(old, *to, remote, local, stored)) {
            moves.emplace_back(std::move(*to), old);
        }
    }
    if (moves.empty()) {
        return;
    }
    const auto under_a_move = [&moves](std::string_view path, bool old_side) {
        return std::any_of(moves.begin(), moves.end(), [&](const auto& move) {
            return at_or_below(path, old_side ? move.second : move.first);
        });
    };
    std::erase_if(plan.actions, [&](const auto& pair) {
        return pair.second.kind == ActionKind::Move && under_a_move(pair.second.from, true);
    });
    Actions first;
    for (auto& [to, old] : moves) {
        first.emplace_back(to, SyncAction{ActionKind::Move, old});
    }
    plan.actions.insert(plan.actions.begin(), std::make_move_iterator(first.begin()),
                        std::make_move_iterator(first.end()));
    std::erase_if(plan.folders_to_create_remotely,
                  [&](const std::string& path) { return under_a_move(path, false); });
    std::erase_if(plan.folders_to_remove_remotely,
                  [&](const std::string& path) { return under_a_move(path, true); });
}

}  // namespace vantorel::sync
