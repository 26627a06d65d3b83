#include "sync/executor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "sync/ignore.hpp"
#include "sync/text.hpp"
#include "webdav/client.hpp"

namespace vantorel::sync {

Result<PassOutcome> Executor::run(Plan& plan) {
#define VANTOREL_STEP(expr)                            \
    do {                                               \
        if (auto step_status = (expr); !step_status) { \
            return fail(step_status.error());          \
        }                                              \
        if (stale()) {                                 \
            return fail(record_reset_during_pass());   \
        }                                              \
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
    VANTOREL_STEP(settle_in_flight());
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
    if (!made && made.error().kind() == error::ErrorKind::MissingParent) {
        // The folder above was listed, or created just before: "parent missing" would send the
        // user looking in the wrong place, while the answer itself says what the server did.
        return fail(AppError::other(
            fmt::format("Le dossier {} n'a pas pu être créé sur le serveur : il a répondu {}.",
                        path, webdav::status_text(409))));
    }
    if (!made && made.error().kind() != error::ErrorKind::AlreadyExists) {
        return fail(made.error());
    }
    report(ActivityKind::Folder, path);
    return record_folder(path);
}

webdav::WriteCondition Executor::condition_for(std::string_view path) const {
    const RemoteItem* listed = remote_.find(path);
    if (listed == nullptr) {
        return {.if_absent = true};
    }
    // Without a strong tag the write goes unconditioned, as it always did.
    if (listed->etag().empty()) {
        return {};
    }
    return {.if_match = std::string(listed->etag())};
}

Result<bool> Executor::upload(const std::string& path) {
    auto sent = sync_upload(ctx_, path, condition_for(path));
    if (!sent) {
        return fail(sent.error());
    }
    if (sent->deferred) {
        if (sent->locked) {
            // Not sent, so not yet in agreement: the status says so until it is.
            std::string note =
                fmt::format("{} est verrouillé sur le serveur : envoyé à la prochaine passe", path);
            log::info(log::kSync, "{}", note);
            outcome_.left_out.push_back(std::move(note));
        }
        return false;
    }
    if (auto noted = note(sent->row); !noted) {
        return fail(noted.error());
    }
    return true;
}

Status Executor::create_parents(const std::string& path) {
    std::string folder(parent_of(path, ctx_.zone));
    std::vector<std::string> missing;
    while (folder.size() > ctx_.zone.size()) {
        missing.push_back(folder);
        folder = std::string(parent_of(folder, ctx_.zone));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto made = create_remotely(*it); !made || stale()) {
            return made;
        }
    }
    return {};
}

Status Executor::upload_reported(const std::string& path) {
    auto sent = upload(path);
    if (!sent) {
        return fail(sent.error());
    }
    if (*sent && !stale()) {
        report(ActivityKind::Uploaded, path);
        ++outcome_.uploaded;
    }
    return {};
}

Status Executor::act(const std::string& path, const SyncAction& action) {
    // Only downloads follow each other with a download still in flight.
    if (action.kind != ActionKind::Download) {
        if (auto settled = settle_in_flight(); !settled || stale()) {
            return settled;
        }
    }
    switch (action.kind) {
        case ActionKind::Download:
            return download(path);
        case ActionKind::Upload:
            return upload_reported(path);
        case ActionKind::Conflict:
            return conflict(path);
        case ActionKind::DeleteLocal:
            return delete_local(path);
        case ActionKind::DeleteRemote: {
            webdav::WriteCondition condition = condition_for(path);
            condition.if_absent = false;
            auto gone = ctx_.client->remove_if(path, condition);
            if (!gone) {
                return fail(gone.error());
            }
            if (gone->precondition_failed) {
                // A newer version than the one deleted here: the row stays, so the next
                // pass brings it back.
                log::info(log::kSync,
                          "{} a changé sur le serveur depuis la liste : gardé, repris à la "
                          "prochaine passe",
                          path);
                return {};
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
        // Unless someone wrote over the old name since the listing.
        ExpectedRemote expected;
        if (const RemoteItem* old = remote_.find(from); old != nullptr) {
            if (!old->etag().empty()) {
                expected.etag = std::string(old->etag());
            }
            expected.size = old->size();
        }
        if (auto recorded = note(record_remote_stat(ctx_, path, seen, expected));
            !recorded || stale()) {
            return recorded;
        }
        report(ActivityKind::Moved, path);
        ++outcome_.moved;
        return {};
    }
    log::warn(log::kSync, "MOVE {} → {} refusé ({}) — envoi complet", from, path,
              moved.error().message());
    auto sent = upload(path);
    if (!sent) {
        const auto kind = sent.error().kind();
        if (kind != error::ErrorKind::MissingParent && kind != error::ErrorKind::NotFound) {
            return fail(sent.error());
        }
        // The folder it goes to is gone from the server: made again, as a new
        // file there would make it.
        if (auto made = create_parents(path); !made || stale()) {
            return made;
        }
        sent = upload(path);
        if (!sent) {
            return fail(sent.error());
        }
    }
    if (!*sent || stale()) {
        return {};
    }
    webdav::WriteCondition condition = condition_for(from);
    condition.if_absent = false;
    auto gone = ctx_.client->remove_if(from, condition);
    if (!gone && gone.error().kind() != error::ErrorKind::NotFound) {
        return fail(gone.error());
    }
    if (gone && gone->precondition_failed) {
        // Changed on the server under its old name: that version stays, and
        // its row brings it back at the next pass.
        log::info(log::kSync, "{} a changé sur le serveur depuis la liste : gardé", from);
    } else if (auto forgotten = forget(from); !forgotten || stale()) {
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
    // A DELETE takes the whole folder: it goes only when it holds nothing
    // the pass did not plan for. Its files were deleted or moved by now, and
    // its folders (deepest first) before it, so anything still listed arrived
    // or changed since the walk, or was kept back.
    auto listing = ctx_.client->propfind(path, 1);
    if (!listing && listing.error().kind() != error::ErrorKind::NotFound) {
        return fail(listing.error());
    }
    if (listing) {
        for (const auto& entry : *listing) {
            // By its own name, as the walk reads it, not a display name.
            if (!is_ignored(last_segment(entry.path))) {
                log::info(log::kSync, "dossier {} gardé sur le serveur : {} y est encore", path,
                          entry.path);
                return {};
            }
        }
    }
    auto gone = ctx_.client->remove(webdav::folder_path(path));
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
}  // namespace vantorel::sync
