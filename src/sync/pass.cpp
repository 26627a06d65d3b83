#include "sync/pass.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "state/state_db.hpp"
#include "sync/decisions.hpp"
#include "sync/executor.hpp"
#include "sync/guard.hpp"
#include "sync/local_path.hpp"
#include "sync/temporaries.hpp"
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
    // A pass that transferred and then could not record what it did would
    // take its own work for changes at the next pass, and make conflict
    // copies of it. A pass with nothing to do records nothing: it leaves the
    // disk alone.
    if (!plan.empty()) {
        if (auto writable = ctx.db->check_writable(); !writable) {
            return fail(writable.error());
        }
    }
    Executor executor(ctx, *remote, *local, stored);
    return executor.run(plan);
}
}  // namespace vantorel::sync
