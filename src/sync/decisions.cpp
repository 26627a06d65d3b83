#include "sync/decisions.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace vantorel::sync {
namespace {

bool same(std::optional<std::uint64_t> server, std::optional<std::int64_t> row) {
    if (!server || !row) {
        return !server && !row;
    }
    return *row >= 0 && static_cast<std::uint64_t>(*row) == *server;
}

bool same(std::optional<std::int64_t> server, std::optional<std::int64_t> row) {
    return server == row;
}

bool has_below(const Actions& actions, std::string_view folder,
               std::initializer_list<ActionKind> kinds) {
    for (const auto& [path, action] : actions) {
        if (std::find(kinds.begin(), kinds.end(), action.kind) == kinds.end()) {
            continue;
        }
        if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') {
            return true;
        }
    }
    return false;
}

// The held path that is `path` or one of its folders, if any.
const std::string* held_at_or_above(const std::set<std::string, std::less<>>& held,
                                    std::string_view path) {
    while (!path.empty()) {
        if (const auto it = held.find(path); it != held.end()) {
            return &*it;
        }
        const auto slash = path.rfind('/');
        if (slash == std::string_view::npos || slash == 0) {
            return nullptr;
        }
        path = path.substr(0, slash);
    }
    return nullptr;
}

void sort_by_depth(std::vector<std::string>& list, bool deepest_first) {
    std::stable_sort(list.begin(), list.end(), [deepest_first](const auto& a, const auto& b) {
        return deepest_first ? path_depth(a) > path_depth(b) : path_depth(a) < path_depth(b);
    });
}

}  // namespace

StoredEntries index_stored_entries(std::vector<state::StateEntry> rows) {
    StoredEntries stored;
    stored.reserve(rows.size());
    for (auto& row : rows) {
        std::string key = row.path;
        stored.insert_or_assign(std::move(key), std::move(row));
    }
    return stored;
}

bool remote_changed(const webdav::RemoteEntry& remote, const state::StateEntry& row) {
    return !same(remote.size, row.remote_size) || !same(remote.last_modified, row.remote_mtime);
}

bool local_changed(const LocalEntry& local, const state::StateEntry& row) {
    const bool size_matches = row.local_size && *row.local_size >= 0 &&
                              static_cast<std::uint64_t>(*row.local_size) == local.size;
    const bool mtime_matches = row.local_mtime && *row.local_mtime == local.mtime;
    return !(size_matches && mtime_matches);
}

std::optional<SyncAction> decide_file(const webdav::RemoteEntry* remote, const LocalEntry* local,
                                      const state::StateEntry* row) {
    if (remote && local) {
        if (!row) {
            return SyncAction{ActionKind::Conflict, {}};
        }
        const bool r = remote_changed(*remote, *row);
        const bool l = local_changed(*local, *row);
        if (r && l) {
            return SyncAction{ActionKind::Conflict, {}};
        }
        if (r) {
            return SyncAction{ActionKind::Download, {}};
        }
        if (l) {
            return SyncAction{ActionKind::Upload, {}};
        }
        return std::nullopt;
    }
    if (remote) {
        if (!row || remote_changed(*remote, *row)) {
            return SyncAction{ActionKind::Download, {}};
        }
        return SyncAction{ActionKind::DeleteRemote, {}};
    }
    if (local) {
        if (!row || local_changed(*local, *row)) {
            return SyncAction{ActionKind::Upload, {}};
        }
        return SyncAction{ActionKind::DeleteLocal, {}};
    }
    return std::nullopt;
}

void detect_renames(Actions& actions, const LocalEntries& local, const StoredEntries& stored) {
    using Key = std::pair<std::int64_t, std::int64_t>;
    std::map<Key, std::vector<std::string>> uploads;
    std::map<Key, std::vector<std::string>> deletions;
    for (const auto& [path, action] : actions) {
        if (action.kind == ActionKind::Upload && !stored.contains(path)) {
            const auto it = local.find(path);
            if (it != local.end()) {
                uploads[{static_cast<std::int64_t>(it->second.size), it->second.mtime}].push_back(
                    path);
            }
        } else if (action.kind == ActionKind::DeleteRemote) {
            const auto it = stored.find(path);
            if (it != stored.end() && it->second.local_size && it->second.local_mtime) {
                deletions[{*it->second.local_size, *it->second.local_mtime}].push_back(path);
            }
        }
    }
    std::map<std::string, std::string> renames;  // new path -> old path
    std::set<std::string> old_paths;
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

std::vector<std::string> hold_back(const std::vector<std::string>& held, RemoteEntries& remote,
                                   StoredEntries& stored) {
    if (held.empty()) {
        return {};
    }
    const std::set<std::string, std::less<>> holders(held.begin(), held.end());
    std::set<std::string> touched;
    auto take_out = [&](auto& map) {
        std::erase_if(map, [&](const auto& pair) {
            const std::string* holder = held_at_or_above(holders, pair.first);
            if (holder != nullptr) {
                touched.insert(*holder);
            }
            return holder != nullptr;
        });
    };
    take_out(remote);
    take_out(stored);
    return {touched.begin(), touched.end()};
}

std::size_t path_depth(std::string_view path) noexcept {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

Plan plan_pass(const RemoteEntries& remote, const LocalEntries& local,
               const StoredEntries& stored) {
    std::vector<std::string_view> all_paths;
    all_paths.reserve(remote.size() + local.size() + stored.size());
    for (const auto& [path, _] : remote) {
        all_paths.push_back(path);
    }
    for (const auto& [path, _] : local) {
        all_paths.push_back(path);
    }
    for (const auto& [path, _] : stored) {
        all_paths.push_back(path);
    }
    std::sort(all_paths.begin(), all_paths.end());
    all_paths.erase(std::unique(all_paths.begin(), all_paths.end()), all_paths.end());

    Plan plan;
    for (const std::string_view path : all_paths) {
        const std::string key(path);
        const auto r = remote.find(key);
        const auto l = local.find(key);
        const auto s = stored.find(key);
        const webdav::RemoteEntry* rp = r == remote.end() ? nullptr : &r->second;
        const LocalEntry* lp = l == local.end() ? nullptr : &l->second;
        const state::StateEntry* sp = s == stored.end() ? nullptr : &s->second;
        const bool is_dir = rp ? rp->is_dir : lp ? lp->is_dir : sp->is_dir;
        if (is_dir) {
            continue;
        }
        if (auto action = decide_file(rp, lp, sp)) {
            plan.actions.emplace_back(key, std::move(*action));
        } else if (!rp && !lp && sp) {
            plan.file_rows_to_forget.push_back(key);
        }
    }

    detect_renames(plan.actions, local, stored);

    for (const std::string_view path : all_paths) {
        const std::string key(path);
        const auto r = remote.find(key);
        const auto l = local.find(key);
        const auto s = stored.find(key);
        const bool server_folder = r != remote.end() && r->second.is_dir;
        const bool local_folder = l != local.end() && l->second.is_dir;
        const bool folder_row = s != stored.end() && s->second.is_dir;
        if (server_folder && local_folder) {
            if (!folder_row) {
                plan.folder_rows_to_record.push_back(key);
            }
        } else if (server_folder) {
            if (!folder_row) {
                plan.folders_to_create_locally.push_back(key);
            } else if (has_below(plan.actions, key, {ActionKind::Download, ActionKind::Conflict})) {
                // Gone locally, but the server holds something new or changed
                // below it: deleting the folder would take that with it.
                plan.folders_to_create_locally.push_back(key);
            } else {
                plan.folders_to_remove_remotely.push_back(key);
            }
        } else if (local_folder) {
            if (!folder_row ||
                has_below(plan.actions, key, {ActionKind::Upload, ActionKind::Conflict})) {
                plan.folders_to_create_remotely.push_back(key);
            } else {
                plan.folders_to_remove_locally.push_back(key);
            }
        } else if (folder_row) {
            plan.folder_rows_to_forget.push_back(key);
        }
    }

    sort_by_depth(plan.folders_to_create_locally, false);
    sort_by_depth(plan.folders_to_create_remotely, false);
    sort_by_depth(plan.folders_to_remove_locally, true);
    sort_by_depth(plan.folders_to_remove_remotely, true);
    return plan;
}

}  // namespace vantorel::sync
