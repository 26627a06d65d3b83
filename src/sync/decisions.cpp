/*
 * Turns what the server, the local folder and the record hold into a plan, with no I/O. Path bytes
 * go once into a shared block pool, and server items and record rows are packed into small objects
 * with presence flags. Local stamps are folded into two hashes. plan_pass merges the three sorted
 * tables by path, decides each file and pairs renames. It then decides each folder, which needs
 * the file actions to see what lies below it, and finally orders the folder lists by depth.
 */
#include "sync/decisions.hpp"

#include <algorithm>
#include <cstring>

namespace vantorel::sync {
namespace {

// Absent on both sides counts as the same; absent on one side only, or a negative recorded size,
// counts as a change.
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
        // The slash check keeps "ab/c" from counting as below "a", while "a/b" does count.
        if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') {
            return true;
        }
    }
    return false;
}

void sort_by_depth(std::vector<std::string>& list, bool deepest_first) {
    // The sort is stable, so paths of equal depth keep the byte order the walk gave them.
    std::stable_sort(list.begin(), list.end(), [deepest_first](const auto& a, const auto& b) {
        return deepest_first ? path_depth(a) > path_depth(b) : path_depth(a) < path_depth(b);
    });
}

}  // namespace

std::string_view PathPool::keep(std::string_view path) {
    static constexpr std::size_t kBlock = 64 * 1024;
    // The threshold is a quarter block (16 KiB); a shorter path that does not fit starts a fresh
    // 64 KiB block, and the old block's tail stays unused.
    if (path.size() > left_) {
        // A path longer than a block gets a block of its own; the current
        // block stays the one that is filled.
        if (path.size() > kBlock / 4) {
            // Left uninitialised, since every byte is written at once.
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(path.size()));
            std::memcpy(blocks_.back().get(), path.data(), path.size());
            return {blocks_.back().get(), path.size()};
        }
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        free_ = blocks_.back().get();
        left_ = kBlock;
    }
    char* at = free_;
    std::memcpy(at, path.data(), path.size());
    free_ += path.size();
    left_ -= path.size();
    return {at, path.size()};
}

// Every server item of a walk is one of these: its order fits in the flags' padding.
static_assert(sizeof(RemoteItem) <= 40);

// A missing size or time is stored as 0 with its flag bit clear, so size() still tells none from
// 0.
RemoteItem::RemoteItem(const webdav::RemoteEntry& entry)
    : size_(entry.size.value_or(0)),
      modified_(entry.last_modified.value_or(0)),
      flags_(static_cast<std::uint8_t>((entry.is_dir ? kDir : 0) | (entry.size ? kSize : 0) |
                                       (entry.last_modified ? kModified : 0))) {}

std::optional<std::uint64_t> RemoteItem::size() const {
    if ((flags_ & kSize) == 0) {
        return std::nullopt;
    }
    return size_;
}

std::optional<std::int64_t> RemoteItem::last_modified() const {
    if ((flags_ & kModified) == 0) {
        return std::nullopt;
    }
    return modified_;
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t value) noexcept {
    // The finaliser of splitmix64 over each value in turn.
    h ^= value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}

}  // namespace

std::uint64_t fold_detail(std::uint32_t mtime_ns, std::uint32_t ctime_ns, std::int64_t ctime,
                          std::uint64_t device, std::uint64_t inode) noexcept {
    // The two 32-bit nanosecond parts share one 64-bit word.
    std::uint64_t h = mix(0, (static_cast<std::uint64_t>(mtime_ns) << 32) | ctime_ns);
    h = mix(h, static_cast<std::uint64_t>(ctime));
    // Only 32 bits of the device are used, as LocalEntry keeps, so a row's fold and a local
    // entry's fold agree.
    h = mix(h, device & 0xffffffffULL);
    return mix(h, inode);
}

std::uint64_t fold_identity(std::uint64_t device, std::uint64_t inode) noexcept {
    // Starting from 1 rather than 0 makes this chain differ from fold_detail's at its first step.
    return mix(mix(1, device & 0xffffffffULL), inode);
}

LocalEntry::LocalEntry(const FileStamp& stamp)
    : size(stamp.size),
      mtime(stamp.mtime < 0 ? 0 : stamp.mtime),
      mtime_ns(stamp.mtime_ns),
      ctime_ns(stamp.ctime_ns),
      device(static_cast<std::uint32_t>(stamp.device)),
      ctime(stamp.ctime),
      inode(stamp.inode) {}

FileStamp LocalEntry::stamp() const {
    return FileStamp{size, mtime, mtime_ns, ctime_ns, ctime, device, inode};
}

// Fields 0 to 3 are remote size, remote time, local size and local time. Their presence sits in
// bits 1, 2, 4 and 8 of present_, below kDetailed and kUnsure.
StoredItem::StoredItem(const state::StateRow& row) : is_dir_(row.is_dir) {
    const std::optional<std::int64_t>* fields[] = {&row.remote_size, &row.remote_mtime,
                                                   &row.local_size, &row.local_mtime};
    for (int k = 0; k < 4; ++k) {
        if (*fields[k]) {
            values_[k] = **fields[k];
            present_ |= static_cast<std::uint8_t>(1U << k);
        }
    }
    // Without an inode, or without a local size and time, the row is not detailed, and
    // local_changed compares size and whole seconds alone.
    if (const auto& d = row.local_detail; d && d->inode != 0 && row.local_size && row.local_mtime) {
        const auto device = static_cast<std::uint64_t>(d->device);
        const auto inode = static_cast<std::uint64_t>(d->inode);
        mtime_ns_ = static_cast<std::uint32_t>(d->mtime_ns);
        detail_ = fold_detail(mtime_ns_, static_cast<std::uint32_t>(d->ctime_ns), d->ctime, device,
                              inode);
        identity_ = fold_identity(device, inode);
        present_ |= kDetailed;
        // A digest kept with the row marks the stamp as unsure.
        if (!d->digest.empty()) {
            present_ |= kUnsure;
        }
    }
}

StoredItem::StoredItem(const state::StateEntry& row)
    : StoredItem(state::StateRow{row.path, row.is_dir, row.remote_size, row.remote_mtime,
                                 row.local_size, row.local_mtime, row.local_detail}) {}

std::optional<std::int64_t> StoredItem::field(int k) const {
    if ((present_ & (1U << k)) == 0) {
        return std::nullopt;
    }
    return values_[k];
}

void RemoteEntries::Builder::add(const webdav::RemoteEntry& entry, std::string_view shared) {
    // A shared path is used as given; otherwise its bytes are copied into the pool.
    const std::string_view path = shared.empty() ? pool_->keep(entry.path) : shared;
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    RemoteItem item(entry);
    // The count of adds gives each item its order, so finish keeps the later of two items given
    // for one path.
    item.set_order(added_++);
    // The name is kept only when it differs from the path's last segment; name_of derives every
    // other name.
    if (entry.name != last) {
        names_.emplace_back(path, pool_->keep(entry.name));
        item.set_named();
    }
    // A weak or absent tag leaves etag() empty.
    if (entry.etag && webdav::is_strong_etag(*entry.etag)) {
        item.set_etag(pool_->keep(*entry.etag));
    }
    items_.add_kept(path, item);
}

RemoteEntries RemoteEntries::Builder::finish() && {
    PathTable<RemoteItem> items =
        std::move(items_).finish_in_order([](const RemoteItem& item) { return item.order(); });
    // Only the name given with the item that stayed counts: the last one given for its path,
    // when that item was given one at all.
    std::stable_sort(names_.begin(), names_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string_view, std::string_view>> names;
    // names_ is now sorted by path, with equal paths in the order added, so the last of a run is
    // the name given last. It stays only if the kept item was itself named. For example, "a/x"
    // added named "X" and then again unnamed: the later item wins, and the name is dropped.
    for (auto it = names_.begin(); it != names_.end(); ++it) {
        const auto next = std::next(it);
        if (next != names_.end() && next->first == it->first) {
            continue;
        }
        if (const RemoteItem* kept = items.find(it->first); kept && kept->named()) {
            names.push_back(*it);
        }
    }
    return RemoteEntries(std::move(items), std::move(names));
}

RemoteEntries::RemoteEntries(
    std::initializer_list<std::pair<std::string_view, webdav::RemoteEntry>> items) {
    Builder builder(std::make_shared<PathPool>());
    for (const auto& [path, entry] : items) {
        webdav::RemoteEntry keyed = entry;
        keyed.path = std::string(path);
        if (entry.name.empty()) {
            // An empty name becomes the last segment; without a slash, rfind gives npos and npos +
            // 1 wraps to 0, which takes the whole path.
            keyed.name = keyed.path.substr(keyed.path.rfind('/') + 1);
        }
        builder.add(keyed);
    }
    *this = std::move(builder).finish();
}

std::string_view RemoteEntries::name_of(std::string_view path) const {
    // A binary search, since names_ is sorted by path.
    const auto it =
        std::lower_bound(names_.begin(), names_.end(), path,
                         [](const auto& item, std::string_view p) { return item.first < p; });
    if (it != names_.end() && it->first == path) {
        return it->second;
    }
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<webdav::RemoteEntry> RemoteEntries::entry_at(std::string_view path) const {
    const RemoteItem* item = find(path);
    if (item == nullptr) {
        return std::nullopt;
    }
    webdav::RemoteEntry entry;
    entry.path = std::string(path);
    entry.name = std::string(name_of(path));
    entry.is_dir = item->is_dir();
    entry.size = item->size();
    entry.last_modified = item->last_modified();
    // An empty view means no strong tag, so the entry's etag stays unset.
    if (!item->etag().empty()) {
        entry.etag = std::string(item->etag());
    }
    return entry;
}

LocalEntries::LocalEntries(std::initializer_list<std::pair<std::string_view, LocalEntry>> items) {
    PathTable<LocalEntry>::Builder builder(std::make_shared<PathPool>());
    for (const auto& [path, entry] : items) {
        builder.add(path, entry);
    }
    *this = std::move(builder).finish();
}

StoredEntries::StoredEntries(
    std::initializer_list<std::pair<std::string_view, state::StateEntry>> items) {
    PathTable<StoredItem>::Builder builder(std::make_shared<PathPool>());
    for (const auto& [path, row] : items) {
        builder.add(path, StoredItem(row));
    }
    *this = std::move(builder).finish();
}

StoredEntries index_stored_entries(std::vector<state::StateEntry> rows) {
    PathTable<StoredItem>::Builder builder(std::make_shared<PathPool>());
    for (const auto& row : rows) {
        builder.add(row.path, StoredItem(row));
    }
    // This uses finish, not finish_distinct, so when rows repeat a path the last one stays.
    return std::move(builder).finish();
}

bool remote_changed(const RemoteItem& remote, const StoredItem& row) {
    return !same(remote.size(), row.remote_size()) ||
           !same(remote.last_modified(), row.remote_mtime());
}

bool local_changed(const LocalEntry& local, const StoredItem& row) {
    const auto size = row.local_size();
    const auto mtime = row.local_mtime();
    // A negative recorded size never matches.
    const bool size_matches = size && *size >= 0 && static_cast<std::uint64_t>(*size) == local.size;
    const bool mtime_matches = mtime && *mtime == local.mtime;
    // A differing size or whole second, or an edit found by content, settles the answer before the
    // detail is consulted.
    if (!(size_matches && mtime_matches) || local.edited) {
        return true;
    }
    // A row written before the detail was kept compares as it always did.
    return row.detailed() && row.detail() != local.detail();
}

std::optional<SyncAction> decide_file(const RemoteItem* remote, const LocalEntry* local,
                                      const StoredItem* row) {
    // Both sides hold the file but no row says which one changed, so it is a conflict.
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
        // The file is on the server only and unchanged since the record, so it was deleted locally
        // and the deletion goes to the server.
        return SyncAction{ActionKind::DeleteRemote, {}};
    }
    if (local) {
        if (!row || local_changed(*local, *row)) {
            return SyncAction{ActionKind::Upload, {}};
        }
        // The file is local only and unchanged, so the server deleted it and it is deleted
        // locally.
        return SyncAction{ActionKind::DeleteLocal, {}};
    }
    return std::nullopt;
}

std::size_t path_depth(std::string_view path) noexcept {
    // Depth is the count of "/": "a/b/c" gives 2.
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

namespace {

// Calls `visit(path, remote, local, stored)` for each path of the three
// tables, once, in byte order; a side that lacks the path gives nullptr.
template <class Visit>
void for_each_path(const RemoteEntries& remote, const LocalEntries& local,
                   const StoredEntries& stored, Visit visit) {
    auto r = remote.begin();
    auto l = local.begin();
    auto s = stored.begin();
    // This is a three-way merge: each round takes the smallest current path and advances every
    // table whose head equals it. For example, remote {a, c} and local {b, c} visit a (remote),
    // then b (local), then c (both).
    while (r != remote.end() || l != local.end() || s != stored.end()) {
        std::string_view path;
        bool any = false;
        const auto consider = [&](const auto& it, const auto& end) {
            if (it != end && (!any || it->first < path)) {
                path = it->first;
                any = true;
            }
        };
        consider(r, remote.end());
        consider(l, local.end());
        consider(s, stored.end());
        const RemoteItem* rp = nullptr;
        const LocalEntry* lp = nullptr;
        const StoredItem* sp = nullptr;
        if (r != remote.end() && r->first == path) {
            rp = &(r++)->second;
        }
        if (l != local.end() && l->first == path) {
            lp = &(l++)->second;
        }
        if (s != stored.end() && s->first == path) {
            sp = &(s++)->second;
        }
        visit(path, rp, lp, sp);
    }
}

}  // namespace

Plan plan_pass(const RemoteEntries& remote, const LocalEntries& local,
               const StoredEntries& stored) {
    Plan plan;
    for_each_path(remote, local, stored,
                  [&plan](std::string_view path, const RemoteItem* rp, const LocalEntry* lp,
                          const StoredItem* sp) {
                      // The type comes from the server, else from the local side, else from the
                      // row; sp is non-null in that last case, since the path came from one of the
                      // three tables.
                      const bool is_dir = rp ? rp->is_dir() : lp ? lp->is_dir : sp->is_dir();
                      if (is_dir) {
                          return;
                      }
                      if (auto action = decide_file(rp, lp, sp)) {
                          plan.actions.emplace_back(std::string(path), std::move(*action));
                      } else if (!rp && !lp && sp) {
                          plan.file_rows_to_forget.emplace_back(path);
                      }
                  });

    // Renames are found before the folder pass, so that has_below sees the Move actions.
    detect_renames(plan.actions, local, stored);

    for_each_path(remote, local, stored,
                  [&plan](std::string_view path, const RemoteItem* r, const LocalEntry* l,
                          const StoredItem* s) {
                      const bool server_folder = r != nullptr && r->is_dir();
                      const bool local_folder = l != nullptr && l->is_dir;
                      const bool folder_row = s != nullptr && s->is_dir();
                      if (!server_folder && !local_folder && !folder_row) {
                          return;
                      }
                      const std::string key(path);
                      if (server_folder && local_folder) {
                          // The folder is on both sides, and only its row is missing.
                          if (!folder_row) {
                              plan.folder_rows_to_record.push_back(key);
                          }
                      } else if (server_folder) {
                          // A server folder without a row is new there; with a row, it was removed
                          // locally.
                          if (!folder_row) {
                              plan.folders_to_create_locally.push_back(key);
                          } else if (has_below(plan.actions, key,
                                               {ActionKind::Download, ActionKind::Conflict})) {
                              // Gone locally, but the server holds something new or changed
                              // below it: deleting the folder would take that with it.
                              plan.folders_to_create_locally.push_back(key);
                          } else {
                              // The folder is recorded, gone locally and has nothing new below, so
                              // the removal goes to the server.
                              plan.folders_to_remove_remotely.push_back(key);
                          }
                      } else if (local_folder) {
                          // A file moved into the folder needs it on the server as much as a new
                          // one.
                          if (!folder_row || has_below(plan.actions, key,
                                                       {ActionKind::Upload, ActionKind::Conflict,
                                                        ActionKind::Move})) {
                              plan.folders_to_create_remotely.push_back(key);
                          } else {
                              // The folder is local, recorded and has nothing below to send, so
                              // the server removed it and it is removed locally too.
                              plan.folders_to_remove_locally.push_back(key);
                          }
                      } else if (folder_row) {
                          // A folder row whose folder is gone from both sides.
                          plan.folder_rows_to_forget.push_back(key);
                      }
                  });

    // Runs after both tables, on the plan they produced.
    detect_folder_moves(plan, remote, local, stored);
    // Creation runs shallowest first, so each parent exists before its children.
    sort_by_depth(plan.folders_to_create_locally, false);
    sort_by_depth(plan.folders_to_create_remotely, false);
    // Removal runs deepest first, so each folder loses its subfolders before it goes.
    sort_by_depth(plan.folders_to_remove_locally, true);
    sort_by_depth(plan.folders_to_remove_remotely, true);
    return plan;
}

}  // namespace vantorel::sync
