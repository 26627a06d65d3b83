#include "sync/walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "sync/guard.hpp"
#include "sync/ignore.hpp"
#include "sync/temporaries.hpp"
#include "sync/text.hpp"
#include "sync/transfer.hpp"
#include "webdav/client.hpp"

namespace vantorel::sync {
namespace {

bool strictly_below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder) &&
           path[folder.size()] == '/';
}

// The folder itself or one above it, as some servers list beside its items.
bool at_or_above(std::string_view path, std::string_view folder) {
    return path == folder || path == "/" || strictly_below(folder, path);
}

// A folder of the walk that the server did not show in full.
void left_out(RemoteGaps& gaps, const std::string& folder, std::string note) {
    log::warn(log::kSync, "{}", note);
    if (gaps.incomplete.empty() || gaps.incomplete.back() != folder) {
        gaps.incomplete.push_back(folder);
    }
    gaps.notes.push_back(std::move(note));
}

}  // namespace

Result<RemoteEntries> walk_remote(const SyncContext& ctx, const std::shared_ptr<PathPool>& pool,
                                  bool& zone_missing, RemoteGaps& gaps,
                                  const std::atomic<const LocalEntries*>* local) {
    RemoteEntries::Builder entries(pool);
    std::vector<std::string> stack{ctx.zone};
    // A server that names a folder already listed (itself, or one above it)
    // would otherwise keep the walk going for ever.
    std::unordered_set<std::string> listed{ctx.zone};
    // What a listing lacks is deleted on the other side: an answer cut short
    // must not pass for a complete one.
    webdav::ReadOptions complete;
    complete.require_complete = true;
    std::size_t kept = 0;
    const auto too_many = [&ctx] {
        return AppError::other(fmt::format(
            "La zone {} compte plus de {} éléments sur le serveur : la synchronisation s'arrête "
            "avant de les avoir tous lus. Choisissez une zone plus petite.",
            ctx.zone, ctx.limits.remote_entries));
    };
    std::size_t files = 0;
    std::size_t dated_files = 0;
    std::string folder;
    // Folders reached by the display name of an entry without a path, and
    // whether the listing under way is one of them and has met its own entry.
    std::unordered_set<std::string> by_name;
    bool own_entry_due = false;
    std::vector<webdav::RemoteEntry> named;  // folders of this listing known by name only
    // An entry that names no item of its own (no path, or a name holding a
    // "/"): what it stands for is unknown, so its folder is incomplete.
    complete.on_unmapped = [&](const webdav::Unmapped& entry) {
        const std::string_view name = entry.display_name.value_or(std::string_view());
        const bool plain_name = entry.is_dir && !name.empty() && name != "." && name != ".." &&
                                name.find('/') == std::string_view::npos && !is_ignored(name);
        // Servers that write no path for a folder's name write none for its own entry in its
        // listing either.
        if (plain_name && own_entry_due && name == last_segment(folder)) {
            own_entry_due = false;
            return;
        }
        // A folder whose path is lost but whose name is told is listed by that name, so
        // that what it holds is seen; its folder here stays incomplete all the same, the name
        // being the server's word only.
        if (plain_name) {
            webdav::RemoteEntry by_its_name;
            by_its_name.path = folder + '/' + std::string(name);
            by_its_name.name = std::string(name);
            by_its_name.is_dir = true;
            named.push_back(std::move(by_its_name));
        }
        left_out(gaps, folder,
                 entry.href.empty()
                     ? fmt::format("Élément du drive sans chemin laissé de côté dans {}. Rien n'y "
                                   "est supprimé, et les nouveaux éléments de ce dossier "
                                   "attendent aussi.",
                                   folder)
                     : fmt::format("Élément du drive illisible laissé de côté dans {} : {}. Rien "
                                   "n'y est supprimé, et les nouveaux éléments de ce dossier "
                                   "attendent aussi.",
                                   folder, entry.href));
    };
    while (!stack.empty()) {
        folder = std::move(stack.back());
        stack.pop_back();
        own_entry_due = by_name.contains(folder);
        named.clear();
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
            // Listed by its parent a moment ago: most likely a hiccup, and in
            // any case no proof that what lies below it is gone.
            left_out(gaps, folder,
                     fmt::format("Dossier du drive non listé, laissé de côté : {}. Rien n'y est "
                                 "supprimé ; il sera repris à la prochaine passe.",
                                 folder));
            continue;
        }
        for (auto& entry : *listing) {
            // By the item's own name, the last segment of its path: the name its local
            // counterpart has, and so the one the local walk tests. A display name of the
            // server's own choosing must not hide an item on one side only.
            if (is_ignored(last_segment(entry.path))) {
                continue;
            }
            // Only items below the zone have a local counterpart; anything else
            // in an answer would make every later pass fail on it.
            if (!strictly_below(entry.path, ctx.zone)) {
                if (!at_or_above(entry.path, folder)) {
                    left_out(gaps, folder,
                             fmt::format("Élément hors de la zone laissé de côté dans {} : {}. "
                                         "Rien n'y est supprimé, et les nouveaux éléments de ce "
                                         "dossier attendent aussi.",
                                         folder, entry.path));
                }
                continue;
            }
            if (++kept > ctx.limits.remote_entries) {
                return fail(too_many());
            }
            if (entry.is_dir && listed.insert(entry.path).second) {
                stack.push_back(entry.path);
            }
            if (!entry.is_dir) {
                ++files;
                dated_files += entry.last_modified ? 1 : 0;
            }
            const LocalEntries* seen = local ? local->load(std::memory_order_acquire) : nullptr;
            const auto shared = seen ? seen->key_of(entry.path) : std::nullopt;
            entries.add(entry, shared.value_or(std::string_view()));
        }
        for (auto& entry : named) {
            // A name the listing also gave with a path is that item's; one met before is
            // listed once.
            const bool mapped = std::any_of(listing->begin(), listing->end(),
                                            [&](const auto& e) { return e.path == entry.path; });
            if (mapped || !listed.insert(entry.path).second) {
                continue;
            }
            if (++kept > ctx.limits.remote_entries) {
                return fail(too_many());
            }
            by_name.insert(entry.path);
            stack.push_back(entry.path);
            entries.add(entry);
        }
    }
    if (files > 0 && dated_files == 0) {
        log::warn(log::kSync,
                  "le serveur ne donne l'heure de modification d'aucun fichier : une modification "
                  "qui garde la taille d'un fichier n'y est pas visible");
    }
    return std::move(entries).finish();
}

Result<LocalEntries> walk_local(const SyncContext& ctx, const std::shared_ptr<PathPool>& pool,
                                WalkFindings& findings) {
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
    // A sub-folder that cannot be listed is present, not synchronised; only
    // the root's own failure ends the pass.
    const auto unlisted = [&](const Pending& pending, const AppError& error) -> Status {
        if (!pending.parent) {
            return fail(error);
        }
        findings.unreadable.push_back({pending.key, error.text()});
        return {};
    };
    while (!stack.empty()) {
        Pending pending = std::move(stack.back());
        stack.pop_back();
        auto opened = pending.parent ? pending.parent->enter(pending.name)
                                     : localfs::FolderReader::open(ctx.sync_root);
        if (!opened) {
            if (auto kept = unlisted(pending, opened.error()); !kept) {
                return fail(kept.error());
            }
            continue;
        }
        auto folder = std::make_shared<localfs::FolderReader>(std::move(*opened));
        std::string raw;
        // Every key of this folder starts alike: only the name changes from item to item.
        std::string key = pending.key + '/';
        const std::size_t prefix = key.size();
        while (true) {
            auto next = folder->next();
            if (!next) {
                if (auto kept = unlisted(pending, next.error()); !kept) {
                    return fail(kept.error());
                }
                break;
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
                findings.unnamed.push_back(folder->path() / raw);
                continue;
            }
            key.resize(prefix);
            key.append(name);
            const auto item = folder->examine(raw);
            if (!item) {
                const int code = errno;
                // Gone since the folder was read: nothing is there to keep.
                if (code != ENOENT) {
                    findings.unreadable.push_back({key, localfs::system_text(code)});
                }
                continue;
            }
            if (item->kind == localfs::Kind::Folder) {
                entries.add(key, LocalEntry{0, 0, true});
                if (item->device != folder->device()) {
                    findings.mounts.push_back({key, device_text(item->device)});
                }
                stack.push_back({folder, raw, key});
            } else if (item->kind == localfs::Kind::File) {
                entries.add(key, LocalEntry(stamp_of(*item)));
            } else {
                findings.held.push_back(key);
            }
        }
    }
    return LocalEntries(std::move(entries).finish_distinct());
}
}  // namespace vantorel::sync
