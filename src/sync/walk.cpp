#include "sync/walk.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "sync/ignore.hpp"
#include "sync/temporaries.hpp"
#include "sync/text.hpp"
#include "webdav/client.hpp"

namespace vantorel::sync {
namespace {

bool strictly_below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder) &&
           path[folder.size()] == '/';
}

// The item's own name, the last segment of its path: the name its local
// counterpart has, and so the one the local walk tests. A display name of the
// server's own choosing must not hide an item on one side only.
std::string_view own_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<RemoteEntries> walk_remote(const SyncContext& ctx, const std::shared_ptr<PathPool>& pool,
                                  bool& zone_missing) {
    RemoteEntries::Builder entries(pool);
    std::vector<std::string> stack{ctx.zone};
    // A server that names a folder already listed (itself, or one above it)
    // would otherwise keep the walk going for ever.
    std::unordered_set<std::string> listed{ctx.zone};
    // What a listing lacks is deleted on the other side: an answer cut short
    // must not pass for a complete one.
    webdav::ReadOptions complete;
    complete.require_complete = true;
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        auto listing = ctx.client->propfind(folder, 1, complete);
        if (!listing) {
            if (listing.error().kind() != error::ErrorKind::NotFound) {
                return fail(listing.error());
            }
            if (folder == ctx.zone) {
                entries.clear();
                zone_missing = true;
                break;
            }
            continue;
        }
        for (auto& entry : *listing) {
            if (is_ignored(own_name(entry.path))) {
                continue;
            }
            // Only items below the zone have a local counterpart; anything else
            // in an answer would make every later pass fail on it.
            if (!strictly_below(entry.path, ctx.zone)) {
                log::warn(log::kSync, "élément hors de la zone ignoré : {}", entry.path);
                continue;
            }
            if (entry.is_dir && listed.insert(entry.path).second) {
                stack.push_back(entry.path);
            }
            entries.add(entry);
        }
    }
    return std::move(entries).finish();
}

Result<LocalEntries> walk_local(const SyncContext& ctx, const RemoteEntries& remote,
                                const std::shared_ptr<PathPool>& pool, WalkFindings& findings) {
    PathTable<LocalEntry>::Builder entries(pool);
    // Each folder is opened and its items examined relative to the folder above it: the
    // system never resolves a whole path per item, and a folder swapped for a link meanwhile
    // is not followed. A folder waiting on the stack keeps the one above it open, so that
    // only the folders on the way down from the root are open at a time.
    struct Pending {
        std::shared_ptr<localfs::FolderReader> parent;
        std::string name;
        std::string key;
    };
    std::vector<Pending> stack;
    stack.push_back({nullptr, {}, ctx.zone});
    while (!stack.empty()) {
        Pending pending = std::move(stack.back());
        stack.pop_back();
        auto opened = pending.parent ? pending.parent->enter(pending.name)
                                     : localfs::FolderReader::open(ctx.sync_root);
        if (!opened) {
            return fail(opened.error());
        }
        auto folder = std::make_shared<localfs::FolderReader>(std::move(*opened));
        std::string raw;
        // Every key of this folder starts alike: only the name changes from item to item.
        std::string key = pending.key + '/';
        const std::size_t prefix = key.size();
        while (true) {
            auto next = folder->next();
            if (!next) {
                return fail(next.error());
            }
            if (!*next) {
                break;
            }
            raw.assign(**next);
            const bool readable = is_valid_utf8(raw);
            const std::string lossy = readable ? std::string() : utf8_lossy(raw);
            const std::string& name = readable ? raw : lossy;
            if (is_ignored(name)) {
                if (is_own_temporary(name)) {
                    findings.temporaries.push_back(folder->path() / raw);
                }
                continue;
            }
            // A name that is not UTF-8 has no drive path that leads back to
            // it: its key would map to another local name, and every step on
            // it would fail or touch the wrong file.
            if (!readable) {
                log::warn(log::kSync, "nom local illisible en UTF-8, laissé de côté : {}",
                          (folder->path() / raw).string());
                continue;
            }
            const auto item = folder->examine(raw);
            if (!item) {
                continue;
            }
            key.resize(prefix);
            key.append(name);
            if (item->kind == localfs::Kind::Folder) {
                entries.add_kept(entries.keep(key, remote), LocalEntry{0, 0, true});
                stack.push_back({folder, raw, key});
            } else if (item->kind == localfs::Kind::File) {
                const std::int64_t mtime = item->mtime < 0 ? 0 : item->mtime;
                entries.add_kept(entries.keep(key, remote), LocalEntry{item->size, mtime, false});
            } else {
                findings.held.push_back(key);
            }
        }
    }
    return LocalEntries(std::move(entries).finish_distinct());
}
}  // namespace vantorel::sync
