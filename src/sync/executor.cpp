#include "sync/executor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "sync/ignore.hpp"
#include "sync/item_failure.hpp"
#include "sync/text.hpp"
#include "webdav/client.hpp"

namespace vantorel::sync {

Result<PassOutcome> Executor::run(Plan& plan) {
    // A step that fails for its own item leaves only that item for the next
    // pass; any other failure ends the pass.
#define VANTOREL_STEP(path, expr)                                              \
    do {                                                                       \
        if (auto step_status = leave_if_its_own(path, (expr)); !step_status) { \
            return fail(step_status.error());                                  \
        }                                                                      \
        if (stale()) {                                                         \
            return fail(record_reset_during_pass());                           \
        }                                                                      \
    } while (false)
    // What the downloads still in flight meet is settled file by file, each
    // file's own trouble left behind with it: what comes back ends the pass.
    const auto settle = [this]() -> Status {
        if (auto settled = settle_in_flight(); !settled) {
            return settled;
        }
        if (stale()) {
            return fail(record_reset_during_pass());
        }
        return {};
    };

    for (const auto& path : plan.folder_rows_to_record) {
        VANTOREL_STEP(path, record_folder(path));
    }
    for (const auto& path : plan.folders_to_create_locally) {
        VANTOREL_STEP(path, create_locally(path));
    }
    for (const auto& path : plan.folders_to_create_remotely) {
        VANTOREL_STEP(path, create_remotely(path));
    }
    for (const auto& [path, action] : plan.actions) {
        if (action.kind != ActionKind::Download) {
            if (auto settled = settle(); !settled) {
                return fail(settled.error());
            }
        }
        VANTOREL_STEP(path, act(path, action));
    }
    if (auto settled = settle(); !settled) {
        return fail(settled.error());
    }
    for (const auto& path : plan.folders_to_remove_locally) {
        VANTOREL_STEP(path, remove_locally(path));
    }
    for (const auto& path : plan.folders_to_remove_remotely) {
        VANTOREL_STEP(path, remove_remotely(path));
    }
    for (const auto& path : plan.folder_rows_to_forget) {
        VANTOREL_STEP(path, forget(path));
    }
    for (const auto& path : plan.file_rows_to_forget) {
        VANTOREL_STEP(path, forget(path));
    }
#undef VANTOREL_STEP
    return outcome_;
}

Status Executor::leave_if_its_own(const std::string& path, Status step) {
    // Once the downloads in flight failed, the error is theirs, whichever step met it.
    if (step || in_flight_failed_) {
        return step;
    }
    const std::filesystem::path none;
    const auto target = local(path);
    const ItemPlace place{ctx_.sync_root, target ? *target : none, local_.find(path) != nullptr};
    if (scope_of(step.error(), place) != FailureScope::Item) {
        return step;
    }
    std::string note = left_for_next_pass(path, step.error());
    log::warn(log::kSync, "{}", note);
    outcome_.left_out.push_back(std::move(note));
    return {};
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
        // Not sent, so not yet in agreement: the status says so until it is.
        if (sent->locked) {
            std::string note =
                fmt::format("{} est verrouillé sur le serveur : envoyé à la prochaine passe", path);
            log::info(log::kSync, "{}", note);
            outcome_.left_out.push_back(std::move(note));
        } else {
            outcome_.left_out.push_back(fmt::format(
                "{} a changé sur le serveur depuis la liste : repris à la prochaine passe", path));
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
                // pass brings it back; until then the two sides differ, and the status says so.
                std::string note = fmt::format(
                    "{} a changé sur le serveur depuis la liste : gardé, repris à la prochaine "
                    "passe",
                    path);
                log::info(log::kSync, "{}", note);
                outcome_.left_out.push_back(std::move(note));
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
        expected.file = item->stamp();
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
        if (now.kind != localfs::Kind::File || stamp_of(now) != seen->stamp()) {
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

LocalStamp Executor::moved_stamp(const std::string& path, const std::string& from) const {
    const LocalEntry* item = local_.find(path);
    const StoredItem* row = stored_.find(from);
    if (item == nullptr || item->mtime <= 0 || row == nullptr) {
        return std::nullopt;
    }
    // Paired by identity, the file may have been edited as well as moved: the server then
    // holds the former content, and the row says so by holding no local stamp.
    const bool same_content = row->local_size() && row->local_mtime() && *row->local_size() >= 0 &&
                              static_cast<std::uint64_t>(*row->local_size()) == item->size &&
                              *row->local_mtime() == item->mtime &&
                              (!row->detailed() || row->mtime_ns() == item->mtime_ns);
    if (!same_content) {
        return std::nullopt;
    }
    return item->stamp();
}

Status Executor::move(const std::string& path, const std::string& from) {
    if (const LocalEntry* item = local_.find(path); item != nullptr && item->is_dir) {
        return move_folder(path, from);
    }
    auto moved = ctx_.client->move_entry(from, path, false);
    if (moved) {
        if (auto forgotten = forget(from); !forgotten || stale()) {
            return forgotten;
        }
        // The server holds the content the walk saw under the old name; an
        // edit made since then must still count as a change.
        const LocalStamp seen = moved_stamp(path, from);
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
        std::string note = fmt::format(
            "{} a changé sur le serveur depuis la liste : gardé, repris à la prochaine passe",
            from);
        log::info(log::kSync, "{}", note);
        outcome_.left_out.push_back(std::move(note));
    } else if (auto forgotten = forget(from); !forgotten || stale()) {
        return forgotten;
    }
    report(ActivityKind::Uploaded, path);
    ++outcome_.uploaded;
    return {};
}

Status Executor::move_folder(const std::string& path, const std::string& from) {
    // What the record knows below the old folder, and where each now is: in byte order, so
    // that a folder comes before what it holds.
    const std::string from_prefix = from + '/';
    std::vector<std::string> folders{path};
    std::vector<std::pair<std::string, std::string>> files;  // (new path, old path)
    for (auto it =
             std::lower_bound(stored_.begin(), stored_.end(), std::string_view(from_prefix),
                              [](const auto&item, std::string_view p) { return item.first < p; });
         it != stored_.end() && it->first.starts_with(from_prefix); ++it) {
        std::string to = path + '/' + std::string(it->first.substr(from_prefix.size()));
        if (it->second.is_dir()) {
            folders.push_back(std::move(to));
        } else {
            files.emplace_back(std::move(to), std::string(it->first));
        }
    }
    auto moved =
        ctx_.client->move_entry(webdav::folder_path(from), webdav::folder_path(path), false);
    if (!moved) {
        log::warn(log::kSync, "MOVE {} → {} refusé ({}) — chaque fichier déplacé à part", from,
                  path, moved.error().message());
        for (const auto& folder : folders) {
            if (auto made = create_remotely(folder); !made || stale()) {
                return made;
            }
        }
        for (const auto& [to, old] : files) {
            if (auto one = move(to, old); !one || stale()) {
                return one;
            }
        }
        return {};
    }
    if (auto forgotten = forget(from); !forgotten || stale()) {
        return forgotten;
    }
    for (const auto& folder : folders) {
        if (auto recorded = record_folder(folder); !recorded || stale()) {
            return recorded;
        }
    }
    for (const auto& [to, old] : files) {
        ExpectedRemote expected;
        if (const RemoteItem* listed = remote_.find(old); listed != nullptr) {
            if (!listed->etag().empty()) {
                expected.etag = std::string(listed->etag());
            }
            expected.size = listed->size();
        }
        if (auto recorded = note(record_remote_stat(ctx_, to, moved_stamp(to, old), expected));
            !recorded || stale()) {
            return recorded;
        }
    }
    report(ActivityKind::Moved, path);
    ++outcome_.moved;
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
    // or changed since the walk, or was kept back. The listing is read as the
    // walk reads its own: an answer cut short, or an entry that names no item,
    // proves nothing about what the folder holds.
    webdav::ReadOptions complete;
    complete.require_complete = true;
    bool unmapped = false;
    complete.on_unmapped = [&unmapped](const webdav::Unmapped&) { unmapped = true; };
    std::optional<std::string> tag;
    bool weak = false;
    complete.on_own_entry = [&tag, &weak](const webdav::RemoteEntry& own) {
        if (own.etag && webdav::is_strong_etag(*own.etag)) {
            tag = *own.etag;
        }
        weak = own.etag && own.etag->starts_with("W/");
    };
    auto listing = ctx_.client->propfind(path, 1, complete);
    if (listing && weak && !unmapped) {
        // A server that marks a folder's tag weak for the second after each
        // change (its last file was deleted a moment ago, by this pass most
        // often) gives a strong one once that second is over: the folder is
        // listed once more, so that its DELETE can be conditioned.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        listing = ctx_.client->propfind(path, 1, complete);
    }
    if (!listing && listing.error().kind() != error::ErrorKind::NotFound) {
        return fail(listing.error());
    }
    if (listing) {
        if (unmapped) {
            keep_folder(
                fmt::format("Dossier du drive gardé : {} contient un élément illisible. "
                            "Rien n'y est supprimé ; il est repris à la prochaine passe.",
                            path));
            return {};
        }
        for (const auto& entry : *listing) {
            // By its own name, as the walk reads it, not a display name.
            if (!is_ignored(last_segment(entry.path))) {
                log::info(log::kSync, "dossier {} gardé sur le serveur : {} y est encore", path,
                          entry.path);
                return {};
            }
        }
    }
    // Over the folder as that listing showed it: a file put into it since
    // then changes its tag, and the server refuses the DELETE. A server that
    // gives no strong tag for a folder gets the DELETE unconditioned.
    auto gone = ctx_.client->remove_if(webdav::folder_path(path), {.if_match = tag});
    if (!gone && gone.error().kind() != error::ErrorKind::NotFound) {
        return fail(gone.error());
    }
    if (gone && gone->precondition_failed) {
        keep_folder(
            fmt::format("Dossier du drive gardé : {} a changé sur le serveur depuis sa "
                        "liste. Il est repris à la prochaine passe.",
                        path));
        return {};
    }
    if (auto forgotten = forget(path); !forgotten || stale()) {
        return forgotten;
    }
    report(ActivityKind::Pushed, path);
    ++outcome_.pushed;
    return {};
}

void Executor::keep_folder(std::string note) {
    // The folder and its row stay; until a pass settles it, the zone is not in agreement.
    log::info(log::kSync, "{}", note);
    outcome_.left_out.push_back(std::move(note));
}
}  // namespace vantorel::sync
