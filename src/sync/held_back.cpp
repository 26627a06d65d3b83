/*
 * Removes from one pass's view what a side could not show in full: hold_back drops every entry at
 * or below a held path from all three tables, unseen_on_server names the paths below incompletely
 * listed folders that the server left out, and new_files_held with keep_deletions keep the plan
 * from deleting anything in those folders or anything that may have moved into them. A caller
 * would take the held paths first, gather the waiting stamps before the tables lose those entries,
 * then prune the plan after it is built.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sync/decisions.hpp"

// What a pass leaves as it is because one side could not show it: the paths
// taken out of the decisions, and the deletions taken out of the plan.
namespace vantorel::sync {
namespace {

// The held path that is `path` or one of its folders, if any.
const std::string* held_at_or_above(const std::set<std::string, std::less<>>& held,
                                    std::string_view path) {
    // Walks upward one component at a time: for "a/b/c" it tries "a/b/c", then "a/b", then "a".
    // The transparent std::less<> lets a string_view be looked up without building a string.
    while (!path.empty()) {
        if (const auto it = held.find(path); it != held.end()) {
            return &*it;
        }
        const auto slash = path.rfind('/');
        // A path with no slash has no folder left to try, and a leading slash would leave an empty
        // name.
        if (slash == std::string_view::npos || slash == 0) {
            return nullptr;
        }
        path = path.substr(0, slash);
    }
    return nullptr;
}

}  // namespace

std::vector<std::string> hold_back(const std::vector<std::string>& held, RemoteEntries& remote,
                                   LocalEntries& local, StoredEntries& stored) {
    if (held.empty()) {
        return {};
    }
    const std::set<std::string, std::less<>> holders(held.begin(), held.end());
    // Only held paths that actually covered an entry come back, sorted and once each, even when
    // many entries fall below the same one.
    std::set<std::string> touched;
    auto take_out = [&](auto& map) {
        map.erase_if([&](const auto& pair) {
            const std::string* holder = held_at_or_above(holders, pair.first);
            if (holder != nullptr) {
                touched.insert(*holder);
            }
            return holder != nullptr;
        });
    };
    // The same rule runs on all three tables, so no entry is left on one side with its
    // counterparts gone from the others.
    take_out(remote);
    take_out(local);
    take_out(stored);
    return {touched.begin(), touched.end()};
}

namespace {

// Adds to `out` the child of `folder` on the way to each key of `table` below
// it that the server did not list.
template <class Table>
void add_unlisted_children(const Table& table, std::string_view folder, const RemoteEntries& remote,
                           std::set<std::string>& out) {
    const std::string prefix = std::string(folder) + '/';
    // Keys are sorted, so those below the folder form one run that starts at the first key not
    // before "folder/" and ends at the first key that no longer starts with it.
    auto it = std::lower_bound(table.begin(), table.end(), std::string_view(prefix),
                               [](const auto& item, std::string_view p) { return item.first < p; });
    for (; it != table.end() && it->first.starts_with(prefix); ++it) {
        const std::string_view rest = it->first.substr(prefix.size());
        const std::size_t slash = rest.find('/');
        // For folder "z/d", key "z/d/e/f.txt" gives child "z/d/e"; key "z/d/g" gives the key
        // itself.
        const std::string_view child = slash == std::string_view::npos
                                           ? it->first
                                           : it->first.substr(0, prefix.size() + slash);
        if (!child.empty() && !remote.contains(child)) {
            out.emplace(child);
        }
    }
}

}  // namespace

std::vector<std::string> unseen_on_server(const std::vector<std::string>& incomplete,
                                          std::string_view zone, const RemoteEntries& remote,
                                          const LocalEntries& local, const StoredEntries& stored) {
    std::set<std::string> unseen;
    for (const std::string& folder : incomplete) {
        add_unlisted_children(local, folder, remote, unseen);
        add_unlisted_children(stored, folder, remote, unseen);
        // A folder new on the server is created here and filled with what maps; one
        // recorded and gone here would be deleted there, unseen entry and all.
        const LocalEntry* here = local.find(folder);
        // The zone itself is skipped, as is a folder that is still a folder here.
        if (folder != zone && (here == nullptr || !here->is_dir) && stored.contains(folder)) {
            unseen.insert(folder);
        }
    }
    return {unseen.begin(), unseen.end()};
}

namespace {

bool at_or_below_any(std::string_view path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [path](const std::string& folder) {
        return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                                  path[folder.size()] == '/');
    });
}

}  // namespace

std::vector<StampKey> new_files_held(const std::vector<std::string>& held,
                                     const LocalEntries& local, const StoredEntries& stored) {
    std::vector<StampKey> stamps;
    if (held.empty()) {
        return stamps;
    }
    for (const auto& [path, item] : local) {
        // Only local files the record does not know are collected, as (size, time) pairs.
        if (!item.is_dir && !stored.contains(path) && at_or_below_any(path, held)) {
            stamps.emplace_back(static_cast<std::int64_t>(item.size), item.mtime);
        }
    }
    return stamps;
}

void keep_deletions(Plan& plan, const std::vector<std::string>& folders,
                    const std::vector<StampKey>& waiting, const StoredEntries& stored) {
    if (folders.empty() && waiting.empty()) {
        return;
    }
    const std::set<StampKey> waiting_stamps(waiting.begin(), waiting.end());
    // Only deletions are taken out; every other action stays in the plan.
    std::erase_if(plan.actions, [&](const auto& pair) {
        const auto& [path, action] = pair;
        if (action.kind != ActionKind::DeleteLocal && action.kind != ActionKind::DeleteRemote) {
            return false;
        }
        if (at_or_below_any(path, folders)) {
            return true;
        }
        const StoredItem* row = stored.find(path);
        // A recorded file whose local size and time match a new file in a held folder may be that
        // file moved there, so its deletion on the server waits.
        return action.kind == ActionKind::DeleteRemote && row != nullptr && row->local_size() &&
               row->local_mtime() &&
               waiting_stamps.contains({*row->local_size(), *row->local_mtime()});
    });
    const auto below = [&](const std::string& path) { return at_or_below_any(path, folders); };
    std::erase_if(plan.folders_to_remove_locally, below);
    std::erase_if(plan.folders_to_remove_remotely, below);
}

}  // namespace vantorel::sync
