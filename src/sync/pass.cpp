#include "sync/pass.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "state/state_db.hpp"
#include "sync/compare.hpp"
#include "sync/conflict.hpp"
#include "sync/decisions.hpp"
#include "sync/guard.hpp"
#include "sync/ignore.hpp"
#include "sync/local_path.hpp"
#include "sync/temporaries.hpp"
#include "sync/text.hpp"
#include "sync/transfer.hpp"
#include "webdav/client.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;
using state::WriteOutcome;

bool strictly_below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder) &&
           path[folder.size()] == '/';
}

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
            if (is_ignored(entry.name)) {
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

Status check_root(const SyncContext& ctx) {
    std::error_code ec;
    if (!fs::is_directory(ctx.sync_root, ec) || ec) {
        return fail(AppError::other(fmt::format(
            "Dossier local introuvable : {}. La synchronisation est en pause tant qu'il n'est pas "
            "de retour.",
            ctx.sync_root.string())));
    }
    return {};
}

// What the local walk meets besides the items it records.
struct WalkFindings {
    // Keys of links, pipes, sockets and devices: present, not synchronised.
    std::vector<std::string> held;
    // The program's own temporary files, left behind or being written.
    std::vector<fs::path> temporaries;
};

// A path the server listed too keeps the server's bytes.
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
            std::string key;
            key.reserve(pending.key.size() + 1 + name.size());
            key.append(pending.key).append("/").append(name);
            if (item->kind == localfs::Kind::Folder) {
                entries.add_kept(entries.keep(key, remote), LocalEntry{0, 0, true});
                stack.push_back({folder, raw, std::move(key)});
            } else if (item->kind == localfs::Kind::File) {
                const std::int64_t mtime = item->mtime < 0 ? 0 : item->mtime;
                entries.add_kept(entries.keep(key, remote), LocalEntry{item->size, mtime, false});
            } else {
                findings.held.push_back(std::move(key));
            }
        }
    }
    return LocalEntries(std::move(entries).finish_distinct());
}

// Carries the plan out. Each row written is tied to the context's generation;
// once one is refused the record has been emptied behind the pass (a new root,
// zone, server or account), and the pass stops: its decisions no longer match
// what the program is set to synchronise.
class Executor {
  public:
    Executor(const SyncContext& ctx, const RemoteEntries& remote, const LocalEntries& local,
             const StoredEntries& stored)
        : ctx_(ctx),
          remote_(remote),
          local_(local),
          stored_(stored),
          label_(device_label(ctx.device_name)) {}

    Result<PassOutcome> run(Plan& plan);

  private:
    bool stale() const { return stale_; }
    Status note(Result<WriteOutcome> written) {
        if (!written) {
            return fail(written.error());
        }
        if (*written == WriteOutcome::Skipped) {
            stale_ = true;
        }
        return {};
    }
    Status record_folder(const std::string& path) {
        state::StateEntry row;
        row.path = path;
        row.is_dir = true;
        return note(ctx_.db->upsert(row, ctx_.generation));
    }
    Status forget(const std::string& path) { return note(ctx_.db->remove(path, ctx_.generation)); }
    Result<fs::path> local(std::string_view path) const {
        return local_path_for(ctx_.sync_root, ctx_.zone, path);
    }
    void report(ActivityKind kind, std::string_view path) {
        if (ctx_.events) {
            report_activity(*ctx_.events, kind, path);
        }
    }

    Status create_locally(const std::string& path);
    Status create_remotely(const std::string& path);
    Status act(const std::string& path, const SyncAction& action);
    Status download(const std::string& path);
    Status conflict(const std::string& path);
    Result<bool> settle_by_content(const std::string& path, const webdav::RemoteEntry& entry,
                                   const fs::path& target);
    Status delete_local(const std::string& path);
    Status move(const std::string& path, const std::string& from);
    Status remove_locally(const std::string& path);
    Status remove_remotely(const std::string& path);
    Status send_set_aside(std::string_view path, const fs::path& aside);

    Result<std::string> free_copy_name(const webdav::RemoteEntry& entry, const fs::path& target);
    ExpectedLocal expected_at(const std::string& path) const;

    const SyncContext& ctx_;
    const RemoteEntries& remote_;
    const LocalEntries& local_;
    const StoredEntries& stored_;
    std::string label_;
    std::set<std::string> copies_made_;  // drive paths of the copies of this pass
    PassOutcome outcome_;
    bool stale_ = false;
};

Result<PassOutcome> Executor::run(Plan& plan) {
#define VANTOREL_STEP(expr)                                                             \
    do {                                                                                \
        if (auto step_status = (expr); !step_status) {                                  \
            return fail(step_status.error());                                           \
        }                                                                               \
        if (stale()) {                                                                  \
            log::info(log::kSync, "suivi local remis à zéro pendant la passe : arrêt"); \
            return outcome_;                                                            \
        }                                                                               \
    } while (false)

    for (const auto& path : plan.folder_rows_to_record) {
        VANTOREL_STEP(record_folder(path));
    }
    for (const auto& path : plan.folders_to_create_locally) {
        VANTOREL_STEP(create_locally(path));
    }
    for (const auto& path : plan.folders_to_create_remotely) {
        VANTOREL_STEP(create_remotely(path));
    }
    for (const auto& [path, action] : plan.actions) {
        VANTOREL_STEP(act(path, action));
    }
    for (const auto& path : plan.folders_to_remove_locally) {
        VANTOREL_STEP(remove_locally(path));
    }
    for (const auto& path : plan.folders_to_remove_remotely) {
        VANTOREL_STEP(remove_remotely(path));
    }
    for (const auto& path : plan.folder_rows_to_forget) {
        VANTOREL_STEP(forget(path));
    }
    for (const auto& path : plan.file_rows_to_forget) {
        VANTOREL_STEP(forget(path));
    }
#undef VANTOREL_STEP
    return outcome_;
}

Status Executor::create_locally(const std::string& path) {
    auto target = local(path);
    if (!target) {
        return fail(target.error());
    }
    // Created from the sync root without following a link: a folder that a
    // local link stands for is not ours to fill.
    auto folder = localfs::Folder::open(ctx_.sync_root, *target, true);
    if (!folder) {
        return fail(folder.error());
    }
    if (!*folder) {
        log::warn(log::kSync, "{} est un lien ou un fichier spécial : présent, non synchronisé",
                  target->string());
        return {};
    }
    if ((*folder)->created()) {
        report(ActivityKind::Folder, path);
    }
    return record_folder(path);
}

Status Executor::create_remotely(const std::string& path) {
    auto made = ctx_.client->mkcol(path);
    if (!made && made.error().kind() != error::ErrorKind::AlreadyExists) {
        return fail(made.error());
    }
    report(ActivityKind::Folder, path);
    return record_folder(path);
}

Status Executor::act(const std::string& path, const SyncAction& action) {
    switch (action.kind) {
        case ActionKind::Download:
            return download(path);
        case ActionKind::Upload: {
            if (auto sent = note(sync_upload(ctx_, path)); !sent) {
                return sent;
            }
            report(ActivityKind::Uploaded, path);
            ++outcome_.uploaded;
            return {};
        }
        case ActionKind::Conflict:
            return conflict(path);
        case ActionKind::DeleteLocal:
            return delete_local(path);
        case ActionKind::DeleteRemote: {
            if (auto gone = ctx_.client->remove(path); !gone) {
                return gone;
            }
            if (auto forgotten = forget(path); !forgotten) {
                return forgotten;
            }
            report(ActivityKind::Pushed, path);
            ++outcome_.pushed;
            return {};
        }
        case ActionKind::Move:
            return move(path, action.from);
    }
    return {};
}

ExpectedLocal Executor::expected_at(const std::string& path) const {
    const LocalEntry* item = local_.find(path);
    if (item == nullptr) {
        return {};
    }
    ExpectedLocal expected;
    expected.present = true;
    if (!item->is_dir) {
        expected.file = FileStamp{item->size, item->mtime};
    }
    return expected;
}

Result<std::string> Executor::free_copy_name(const webdav::RemoteEntry& entry,
                                             const fs::path& target) {
    // The server's name is the one the copy is named after, unless it cannot
    // be a single file name; then the path's own last segment stands in.
    std::string name = entry.name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        name = last_segment(entry.path);
    }
    const std::string time = conflict_time(std::time(nullptr));
    // A copy that conflicts in turn is set aside under the original's next
    // free name, never under a copy's name of a copy.
    if (auto base = conflict_copy_base(name, label_)) {
        name = std::move(*base);
    }
    const std::string parent(parent_of(entry.path, ctx_.zone));
    for (unsigned number = 1;; ++number) {
        std::string candidate = conflict_copy_name(name, label_, time, number);
        const std::string drive = parent + "/" + candidate;
        struct stat st {};
        const fs::path local_copy = target.parent_path() / candidate;
        const bool taken = ::lstat(local_copy.c_str(), &st) == 0 || remote_.contains(drive) ||
                           copies_made_.contains(drive);
        if (!taken) {
            copies_made_.insert(drive);
            return candidate;
        }
    }
}

Status Executor::send_set_aside(std::string_view path, const fs::path& aside) {
    const std::string copy =
        std::string(parent_of(path, ctx_.zone)) + "/" + aside.filename().string();
    if (auto sent = note(sync_upload(ctx_, copy)); !sent) {
        return sent;
    }
    outcome_.conflicts.push_back(aside.filename().string());
    return {};
}

Status Executor::download(const std::string& path) {
    const auto held = remote_.entry_at(path);
    if (!held) {
        return fail(AppError::other(fmt::format("{} absent de la liste du serveur", path)));
    }
    const webdav::RemoteEntry& entry = *held;
    auto target = local(path);
    if (!target) {
        return fail(target.error());
    }
    const ConflictNamer namer = [this, &entry](const fs::path& at) {
        return free_copy_name(entry, at);
    };
    auto got = sync_download(ctx_, entry, *target, expected_at(path), namer);
    if (!got) {
        return fail(got.error());
    }
    if (got->skipped) {
        return {};
    }
    if (auto noted = note(got->row); !noted || stale()) {
        return noted;
    }
    ++outcome_.downloaded;
    if (got->set_aside) {
        if (auto sent = send_set_aside(path, *got->set_aside); !sent) {
            return sent;
        }
        report(ActivityKind::Conflict, path);
    } else {
        report(ActivityKind::Downloaded, path);
    }
    return {};
}

// The bytes decide before anything is set aside, in two cases. A file on both
// sides that the record does not tie together (signing in again, a new root,
// zone or host, a lost state.db) is most often the same file: then it is only
// recorded. And a server version shorter than the local file, written since
// the record last saw the server, that the local file begins with is what our
// own upload left when it was cut (the program or the server stopped, the file
// emptied while sent): the whole file is sent again rather than set aside.
Result<bool> Executor::settle_by_content(const std::string& path, const webdav::RemoteEntry& entry,
                                         const fs::path& target) {
    const LocalEntry* l = local_.find(path);
    if (l == nullptr || l->is_dir || entry.is_dir || !entry.size) {
        return false;
    }
    const StoredItem* row = stored_.find(path);
    const std::uint64_t server_size = *entry.size;
    const FileStamp seen{l->size, l->mtime};
    const bool unrecorded_twin = row == nullptr && server_size == seen.size;
    // Without a record, only a server version written after the local file
    // last changed can have come from it.
    const bool written_since =
        entry.last_modified &&
        (row ? !row->remote_mtime() || *entry.last_modified > *row->remote_mtime()
             : *entry.last_modified >= seen.mtime);
    const bool cut_upload = server_size < seen.size && written_since;
    if (!unrecorded_twin && !cut_upload) {
        return false;
    }
    const auto still_as_seen = [&] { return regular_file_stamp(target) == LocalStamp(seen); };
    if (!still_as_seen()) {
        return false;  // changed since the walk: set aside like any conflict
    }
    // Beside the local file under the partial name, which neither walk nor
    // the watcher looks at.
    const fs::path fetched = partial_path_for(target);
    // Only compared, then removed: no row ever claims this copy, so it is not flushed.
    auto got =
        ctx_.client->download_to(entry.path, fetched, nullptr, webdav::Durability::Transient);
    std::optional<Result<ContentRelation>> relation;
    if (got) {
        relation = compare_contents(fetched, target);
    }
    std::error_code ignored;
    fs::remove(fetched, ignored);
    if (!got) {
        return fail(got.error());
    }
    if (!*relation) {
        return fail(relation->error());
    }
    if (!still_as_seen()) {
        return false;  // changed while compared: set aside like any conflict
    }
    if (unrecorded_twin && *got == server_size && **relation == ContentRelation::Same) {
        if (auto noted = note(record_settled(ctx_, entry, seen)); !noted) {
            return fail(noted.error());
        }
        log::info(log::kSync, "{} : même contenu des deux côtés, suivi repris sans transfert",
                  path);
        return true;
    }
    if (!cut_upload) {
        return false;
    }
    // A cut upload may still be landing on the server while it is read, so
    // what was fetched decides, whatever the listing said of its size.
    if (**relation == ContentRelation::Same) {
        // All of it arrived after all: the server's current state is recorded.
        if (auto noted = note(record_remote_stat(ctx_, path, LocalStamp(seen))); !noted) {
            return fail(noted.error());
        }
        return true;
    }
    if (**relation == ContentRelation::StrictPrefix) {
        log::info(log::kSync,
                  "{} : le serveur n'a que le début du fichier ({} octets sur {}), envoi "
                  "interrompu — envoi complet",
                  path, *got, seen.size);
        if (auto sent = note(sync_upload(ctx_, path)); !sent) {
            return fail(sent.error());
        }
        if (!stale()) {
            report(ActivityKind::Uploaded, path);
            ++outcome_.uploaded;
        }
        return true;
    }
    return false;
}

Status Executor::conflict(const std::string& path) {
    const auto held = remote_.entry_at(path);
    if (!held) {
        return fail(AppError::other(fmt::format("{} absent de la liste du serveur", path)));
    }
    const webdav::RemoteEntry& entry = *held;
    auto target = local(path);
    if (!target) {
        return fail(target.error());
    }
    auto settled = settle_by_content(path, entry, *target);
    if (!settled) {
        return fail(settled.error());
    }
    if (*settled) {
        return {};
    }
    auto name = free_copy_name(entry, *target);
    if (!name) {
        return fail(name.error());
    }
    fs::path aside = *target;
    aside.replace_filename(*name);
    auto moved_aside = set_aside_local(ctx_, *target, *name);
    if (!moved_aside) {
        return fail(moved_aside.error());
    }
    if (!*moved_aside) {
        return {};
    }
    const ConflictNamer namer = [this, &entry](const fs::path& at) {
        return free_copy_name(entry, at);
    };
    auto got = sync_download(ctx_, entry, *target, ExpectedLocal{}, namer);
    if (!got) {
        return fail(got.error());
    }
    if (got->skipped) {
        // The user's version is set aside already; it still goes to the server.
        return send_set_aside(path, aside);
    }
    if (auto noted = note(got->row); !noted || stale()) {
        return noted;
    }
    if (auto sent = send_set_aside(path, aside); !sent || stale()) {
        return sent;
    }
    if (got->set_aside) {
        if (auto sent = send_set_aside(path, *got->set_aside); !sent || stale()) {
            return sent;
        }
    }
    report(ActivityKind::Conflict, path);
    ++outcome_.downloaded;
    return {};
}

Status Executor::delete_local(const std::string& path) {
    auto target = local(path);
    if (!target) {
        return fail(target.error());
    }
    // The server no longer has the file, and the local copy was unchanged
    // when the pass decided; a version saved since then is the only copy left
    // and stays, to be sent at the next pass.
    // Reached from the sync root without following a link, so that a file
    // outside it is never removed.
    auto place = localfs::place_of(ctx_.sync_root, *target, false);
    if (!place) {
        return fail(AppError::other(
            fmt::format("suppression de {} : {}", target->string(), place.error().text())));
    }
    if (!*place) {
        log::warn(log::kSync, "{} est un lien ou un fichier spécial : présent, non synchronisé",
                  target->string());
        return {};
    }
    const localfs::Item now = (*place)->look();
    const LocalEntry* seen = local_.find(path);
    if (now.kind != localfs::Kind::Missing && seen != nullptr) {
        const std::int64_t mtime = now.mtime < 0 ? 0 : now.mtime;
        if (now.kind != localfs::Kind::File || now.size != seen->size || mtime != seen->mtime) {
            log::info(log::kSync, "{} modifié depuis l'examen : gardé", target->string());
            return {};
        }
    }
    if (::unlinkat((*place)->folder.fd(), (*place)->name.c_str(), 0) != 0) {
        if (errno != ENOENT) {
            const std::error_code ec(errno, std::generic_category());
            return fail(AppError::other(
                fmt::format("suppression de {} : {}", target->string(), ec.message())));
        }
    } else {
        log::info(log::kSync, "supprimé ici : {}", target->string());
    }
    if (auto forgotten = forget(path); !forgotten || stale()) {
        return forgotten;
    }
    report(ActivityKind::Removed, path);
    ++outcome_.removed;
    return {};
}

Status Executor::move(const std::string& path, const std::string& from) {
    auto moved = ctx_.client->move_entry(from, path, false);
    if (moved) {
        if (auto forgotten = forget(from); !forgotten || stale()) {
            return forgotten;
        }
        // The server holds the content the walk saw under the old name; an
        // edit made since then must still count as a change.
        LocalStamp seen;
        if (const LocalEntry* item = local_.find(path); item != nullptr && item->mtime > 0) {
            seen = FileStamp{item->size, item->mtime};
        }
        if (auto recorded = note(record_remote_stat(ctx_, path, seen)); !recorded || stale()) {
            return recorded;
        }
        report(ActivityKind::Moved, path);
        ++outcome_.moved;
        return {};
    }
    log::warn(log::kSync, "MOVE {} → {} refusé ({}) — envoi complet", from, path,
              moved.error().message());
    if (auto sent = note(sync_upload(ctx_, path)); !sent || stale()) {
        return sent;
    }
    if (auto gone = ctx_.client->remove(from);
        !gone && gone.error().kind() != error::ErrorKind::NotFound) {
        return gone;
    }
    if (auto forgotten = forget(from); !forgotten || stale()) {
        return forgotten;
    }
    report(ActivityKind::Uploaded, path);
    ++outcome_.uploaded;
    return {};
}

Status Executor::remove_locally(const std::string& path) {
    auto target = local(path);
    if (!target) {
        return fail(target.error());
    }
    // Only an empty folder goes; what the pass did not see inside it stays.
    // Never through a link: the folder it points to is not ours.
    if (auto place = localfs::place_of(ctx_.sync_root, *target, false); place && *place) {
        if (::unlinkat((*place)->folder.fd(), (*place)->name.c_str(), AT_REMOVEDIR) == 0) {
            log::info(log::kSync, "supprimé ici : {}", target->string());
        }
    }
    if (auto forgotten = forget(path); !forgotten || stale()) {
        return forgotten;
    }
    ++outcome_.removed;
    return {};
}

Status Executor::remove_remotely(const std::string& path) {
    auto gone = ctx_.client->remove(path);
    if (!gone && gone.error().kind() != error::ErrorKind::NotFound) {
        return gone;
    }
    if (auto forgotten = forget(path); !forgotten || stale()) {
        return forgotten;
    }
    report(ActivityKind::Pushed, path);
    ++outcome_.pushed;
    return {};
}

}  // namespace

Result<PassOutcome> sync_pass(const SyncContext& given) {
    if (!given.client || !given.db) {
        return fail(AppError::not_connected());
    }
    // Server paths never end with "/": a zone written with one would make
    // every local key differ from its server path, and every file a conflict.
    SyncContext ctx = given;
    ctx.zone = webdav::normalize_remote_path(given.zone);
    // Every path of the pass is held once, whichever sides know it.
    const auto pool = std::make_shared<PathPool>();
    bool zone_missing = false;
    auto remote = walk_remote(ctx, pool, zone_missing);
    if (!remote) {
        return fail(remote.error());
    }
    if (auto root = check_root(ctx); !root) {
        return fail(root.error());
    }
    WalkFindings findings;
    auto local = walk_local(ctx, *remote, pool, findings);
    if (!local) {
        return fail(local.error());
    }
    remove_leftovers(ctx.sync_root, findings.temporaries);
    // Indexed while the rows are read, never held as rows first.
    PathTable<StoredItem>::Builder rows(pool);
    auto snapshot = ctx.db->load_snapshot([&](const state::StateRow& row) {
        if (const auto kept = remote->key_of(row.path)) {
            rows.add_kept(*kept, StoredItem(row));
        } else {
            rows.add_kept(rows.keep(row.path, *local), StoredItem(row));
        }
    });
    if (!snapshot) {
        return fail(snapshot.error());
    }
    if (snapshot->generation != ctx.generation) {
        // Emptied since the run read its settings: those settings are no
        // longer the program's, so this pass leaves both sides alone.
        log::info(log::kSync, "suivi local remis à zéro avant la passe : rien à faire");
        return PassOutcome{};
    }
    // A pass that transferred and then could not record what it did would
    // take its own work for changes at the next pass, and make conflict
    // copies of it.
    if (auto writable = ctx.db->check_writable(); !writable) {
        return fail(writable.error());
    }
    StoredEntries stored(std::move(rows).finish_distinct());
    for (const auto& held : hold_back(findings.held, *remote, stored)) {
        auto shown = local_path_for(ctx.sync_root, ctx.zone, held);
        log::warn(log::kSync, "{} est un lien ou un fichier spécial : présent, non synchronisé",
                  shown ? shown->string() : held);
    }
    const std::optional<std::string> device = device_of(ctx.sync_root);
    if (auto safe = check_sides(ctx.sync_root, ctx.zone,
                                {.remote = *remote,
                                 .zone_missing = zone_missing,
                                 .local = *local,
                                 .stored = stored,
                                 .recorded_device = snapshot->root_device,
                                 .device = device});
        !safe) {
        return fail(safe.error());
    }
    // The rows this pass writes belong to the root's present device.
    if (device && device != snapshot->root_device) {
        auto kept = ctx.db->set_root_device(*device, ctx.generation);
        if (!kept) {
            return fail(kept.error());
        }
        if (*kept == WriteOutcome::Skipped) {
            log::info(log::kSync, "suivi local remis à zéro avant la passe : rien à faire");
            return PassOutcome{};
        }
    }
    Plan plan = plan_pass(*remote, *local, stored);
    Executor executor(ctx, *remote, *local, stored);
    return executor.run(plan);
}

}  // namespace vantorel::sync
