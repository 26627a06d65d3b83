#include "sync/pass.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "state/state_db.hpp"
#include "sync/decisions.hpp"
#include "sync/executor.hpp"
#include "sync/guard.hpp"
#include "sync/local_path.hpp"
#include "sync/temporaries.hpp"
#include "sync/transfer.hpp"
#include "sync/walk.hpp"
#include "webdav/client.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;
using state::WriteOutcome;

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

bool same_mounts(std::vector<RecordedMount> a, std::vector<RecordedMount> b) {
    const auto order = [](const RecordedMount& x, const RecordedMount& y) {
        return std::tie(x.key, x.device) < std::tie(y.key, y.device);
    };
    std::sort(a.begin(), a.end(), order);
    std::sort(b.begin(), b.end(), order);
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.key == y.key && x.device == y.device;
    });
}

// What the pass reads on this machine: the local folder and the record. Neither
// depends on the server's answers, so both are read while the listings are
// awaited; what failed is kept apart, so that the pass stops on the first
// failure in the order of its steps, the server's walk coming first.
struct LocalSide {
    // Not the remote walk's: a pool is filled by one thread at a time.
    std::shared_ptr<PathPool> pool = std::make_shared<PathPool>();
    WalkFindings findings;
    std::optional<LocalEntries> local;
    // `local` once it is read: the remote walk then takes the paths it holds from it rather
    // than keep them a second time.
    std::atomic<const LocalEntries*> local_read{nullptr};
    std::optional<AppError> local_failure;
    std::optional<StoredEntries> stored;
    std::optional<state::Snapshot> snapshot;  // without its rows, held by `stored`
    std::optional<AppError> record_failure;
    // (path, digest) of the rows whose local stamp could not tell: few, and kept apart.
    std::vector<std::pair<std::string, std::string>> digests;
};

// Reads the files whose recorded stamp could not tell an edit within its own second and
// that still bear it: one whose content differs from the digest kept with its row counts
// as changed; one that matches and whose second is past has its digest dropped, its stamp
// telling from then on. Only those files are read.
void confirm_unsure(const SyncContext& ctx, LocalSide& side) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (const auto& [path, digest] : side.digests) {
        const StoredItem* row = side.stored->find(path);
        LocalEntry* item = side.local->find(path);
        if (row == nullptr || item == nullptr || item->is_dir || local_changed(*item, *row)) {
            continue;  // changed anyway, or gone
        }
        auto file = local_path_for(ctx.sync_root, ctx.zone, path);
        if (!file) {
            continue;
        }
        localfs::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        const std::optional<std::string> content =
            fd.valid() ? content_digest(fd.get()) : std::nullopt;
        struct stat st {};
        if (!content || *content != digest || ::fstat(fd.get(), &st) != 0 ||
            stamp_of(st) != item->stamp()) {
            item->edited = true;
            log::info(log::kSync, "{} : contenu changé sans que sa date le dise, renvoyé",
                      file->string());
            continue;
        }
        if (!stamp_unsure(item->stamp(), now)) {
            // Failing to note it only means reading the file again at the next pass.
            (void)ctx.db->confirm_local_stamp(path, *row->local_size(), *row->local_mtime());
        }
    }
}

void read_local_side(const SyncContext& ctx, LocalSide& side) {
    if (auto root = check_root(ctx); !root) {
        side.local_failure = std::move(root.error());
        return;
    }
    auto local = walk_local(ctx, side.pool, side.findings);
    if (!local) {
        side.local_failure = std::move(local.error());
        return;
    }
    side.local.emplace(std::move(*local));
    side.local_read.store(&*side.local, std::memory_order_release);
    // Indexed while the rows are read, never held as rows first.
    PathTable<StoredItem>::Builder rows(side.pool);
    auto snapshot = ctx.db->load_snapshot([&](const state::StateRow& row) {
        rows.add_kept(rows.keep(row.path, *side.local), StoredItem(row));
        if (row.local_detail && !row.local_detail->digest.empty()) {
            side.digests.emplace_back(std::string(row.path), row.local_detail->digest);
        }
    });
    if (!snapshot) {
        side.record_failure = std::move(snapshot.error());
        return;
    }
    side.stored.emplace(std::move(rows).finish_distinct());
    side.snapshot.emplace(std::move(*snapshot));
    confirm_unsure(ctx, side);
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
    bool zone_missing = false;
    RemoteGaps gaps;
    // Outlives the remote table, which may hold views of its local table.
    LocalSide side;
    Result<RemoteEntries> remote = [&] {
        std::optional<std::jthread> reader;
        try {
            reader.emplace([&ctx, &side] { read_local_side(ctx, side); });
        } catch (const std::system_error&) {
            // No thread to spare: the same reads, before the server's.
            read_local_side(ctx, side);
        }
        // The reader is joined on the way out, before anything reads the side.
        return walk_remote(ctx, std::make_shared<PathPool>(), zone_missing, gaps, &side.local_read);
    }();
    if (!remote) {
        return fail(remote.error());
    }
    if (side.local_failure) {
        return fail(std::move(*side.local_failure));
    }
    WalkFindings& findings = side.findings;
    remove_leftovers(ctx.sync_root, findings.temporaries);
    if (side.record_failure) {
        return fail(std::move(*side.record_failure));
    }
    // The record was read while the server was listed: a reset since then
    // must stop the pass as one before the read does.
    state::Snapshot& snapshot = *side.snapshot;
    if (snapshot.generation != ctx.generation || ctx.db->generation() != ctx.generation) {
        // Emptied since the run read its settings: those settings are no
        // longer the program's, so this pass leaves both sides alone.
        return fail(record_reset_during_pass());
    }
    LocalEntries& local = *side.local;
    StoredEntries& stored = *side.stored;
    const auto shown = [&](const std::string& key) {
        auto local_path = local_path_for(ctx.sync_root, ctx.zone, key);
        return local_path ? local_path->string() : key;
    };
    for (const auto& held : hold_back(findings.held, *remote, local, stored)) {
        log::warn(log::kSync, "{} est un lien ou un fichier spécial : présent, non synchronisé",
                  shown(held));
    }
    // What a walk could not see is left as it is on both sides, rows
    // included, and said: the status never claims the zone is in order.
    std::vector<std::string> left_out;
    // Present here and never on the drive: the two sides differ for as long as they are there.
    for (const auto& unnamed : findings.unnamed) {
        log::warn(log::kSync, "nom local illisible en UTF-8, laissé de côté : {}",
                  unnamed.string());
        left_out.push_back(fmt::format(
            "Nom local illisible en UTF-8, laissé de côté : {}. Renommez-le pour qu'il soit "
            "synchronisé.",
            unnamed.string()));
    }
    for (const auto& held : findings.held) {
        left_out.push_back(fmt::format(
            "Lien ou fichier spécial laissé de côté : {}. Il reste sur cette machine, non "
            "synchronisé.",
            shown(held)));
    }
    std::vector<std::string> unreadable;
    for (const auto& item : findings.unreadable) {
        std::string note = fmt::format(
            "Élément illisible laissé de côté : {}. Rien n'y est supprimé ; il reprend dès qu'il "
            "est de nouveau lisible.",
            shown(item.key));
        log::warn(log::kSync, "{} ({})", note, item.reason);
        left_out.push_back(std::move(note));
        unreadable.push_back(item.key);
    }
    hold_back(unreadable, *remote, local, stored);
    left_out.insert(left_out.end(), gaps.notes.begin(), gaps.notes.end());
    const std::vector<std::string> unseen =
        unseen_on_server(gaps.incomplete, ctx.zone, *remote, local, stored);
    const std::vector<StampKey> waiting = new_files_held(unseen, local, stored);
    hold_back(unseen, *remote, local, stored);
    std::vector<RecordedMount> recorded_mounts;
    for (auto& [key, device] : snapshot.mount_points) {
        recorded_mounts.push_back({std::move(key), std::move(device)});
    }
    std::vector<RecordedMount> mounts;
    for (auto& mount : findings.mounts) {
        mounts.push_back({std::move(mount.key), std::move(mount.device)});
    }
    const std::vector<std::string> absent = absent_volumes(recorded_mounts, mounts, local, stored);
    for (const auto& key : absent) {
        std::string note = fmt::format(
            "Dossier local sur un autre volume : {}. Rien n'y est supprimé ; ce dossier est en "
            "pause tant que son volume n'est pas de retour.",
            shown(key));
        log::warn(log::kSync, "{}", note);
        left_out.push_back(std::move(note));
        // Still a mount point for the record, so that it stays held.
        for (const auto& mount : recorded_mounts) {
            if (mount.key == key) {
                mounts.push_back(mount);
            }
        }
    }
    hold_back(absent, *remote, local, stored);
    const std::optional<FolderIdentity> root = identity_of(ctx.sync_root);
    std::optional<std::string> device;
    std::optional<std::uint64_t> inode;
    if (root) {
        device = root->device;
        inode = root->inode;
    }
    if (auto safe = check_sides(ctx.sync_root, ctx.zone,
                                {.remote = *remote,
                                 .zone_missing = zone_missing,
                                 .local = local,
                                 .stored = stored,
                                 .recorded_device = snapshot.root_device,
                                 .device = device,
                                 .recorded_inode = snapshot.root_inode,
                                 .inode = inode});
        !safe) {
        return fail(safe.error());
    }
    // With nothing recorded the guard lets an absent zone through as an empty one; taken at
    // its word, a wrong address or zone would look in order with nothing synchronised, and
    // every local file would be sent where the drive has no such zone.
    if (zone_missing) {
        return fail(AppError::other(fmt::format(
            "Zone introuvable sur le drive : {}. Rien n'est envoyé ni supprimé tant qu'elle n'est "
            "pas trouvée ; vérifiez l'adresse du serveur et la zone choisie.",
            ctx.zone)));
    }
    // The rows this pass writes belong to the root's present folder and device.
    if (root && (device != snapshot.root_device || inode != snapshot.root_inode)) {
        auto kept = ctx.db->set_root_device(*device, ctx.generation, inode);
        if (!kept) {
            return fail(kept.error());
        }
        if (*kept == WriteOutcome::Skipped) {
            return fail(record_reset_during_pass());
        }
    }
    if (!same_mounts(mounts, recorded_mounts)) {
        std::vector<std::pair<std::string, std::string>> kept_mounts;
        for (const auto& mount : mounts) {
            kept_mounts.emplace_back(mount.key, mount.device);
        }
        auto kept = ctx.db->set_mount_points(kept_mounts, ctx.generation);
        if (!kept) {
            return fail(kept.error());
        }
        if (*kept == WriteOutcome::Skipped) {
            return fail(record_reset_during_pass());
        }
    }
    Plan plan = plan_pass(*remote, local, stored);
    // Where the server's listing left an entry out, nothing is deleted on
    // either side: the entry may be what a deletion here would take, or the
    // other half of a rename.
    keep_deletions(plan, gaps.incomplete, waiting, stored);
    // A pass that transferred and then could not record what it did would
    // take its own work for changes at the next pass, and make conflict
    // copies of it. A pass with nothing to do records nothing: it leaves the
    // disk alone.
    if (!plan.empty()) {
        if (auto writable = ctx.db->check_writable(); !writable) {
            return fail(writable.error());
        }
    }
    Executor executor(ctx, *remote, local, stored);
    auto outcome = executor.run(plan);
    if (outcome) {
        // What the walk left out comes first, then what the steps had to leave.
        outcome->left_out.insert(outcome->left_out.begin(), left_out.begin(), left_out.end());
    }
    return outcome;
}

AppError record_reset_during_pass() {
    return AppError::other(
        "Réglages changés pendant la synchronisation : cette passe s'arrête sans rien conclure, "
        "la suivante repart des nouveaux réglages.");
}
}  // namespace vantorel::sync
