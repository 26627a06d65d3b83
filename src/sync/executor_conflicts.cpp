// The executor's downloads and conflicts: a download, a conflict settled by the
// bytes or set aside under a free copy name, and the copy sent to the server.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "sync/compare.hpp"
#include "sync/conflict.hpp"
#include "sync/executor.hpp"
#include "sync/text.hpp"
#include "sync/transfer.hpp"
#include "webdav/client.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;

}  // namespace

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
    auto sent = upload(copy);
    if (!sent) {
        return fail(sent.error());
    }
    // A copy whose name was taken on the server meanwhile waits for the next
    // pass, which finds it as a new local file.
    outcome_.conflicts.push_back(aside.filename().string());
    return {};
}

Result<Executor::Fetch> Executor::fetch_of(const std::string& path) const {
    auto held = remote_.entry_at(path);
    if (!held) {
        return fail(AppError::other(fmt::format("{} absent de la liste du serveur", path)));
    }
    auto target = local(path);
    if (!target) {
        return fail(target.error());
    }
    return Fetch{std::move(*held), std::move(*target)};
}

namespace {

// Below this size a download's flush is left to the background, beside the
// next request; a larger file is flushed by the client as its bytes arrive.
constexpr std::uint64_t kFlushedBeside = 1024 * 1024;
// The most downloads whose rows wait for one flush of their folder: what a
// power cut may cost is their rows (never a row whose file is not on disk),
// which the next pass finds again by comparing the files.
constexpr std::size_t kBatchedNames = 32;

}  // namespace

Status Executor::download(const std::string& path) {
    auto fetch = fetch_of(path);
    if (!fetch) {
        if (auto settled = settle_in_flight(); !settled) {
            return settled;
        }
        return fail(fetch.error());
    }
    const webdav::RemoteEntry& entry = fetch->entry;
    const bool small = entry.size && *entry.size < kFlushedBeside;
    // A batch that this file cannot join has its folder flushed beside this request.
    if (!batches_.empty() && !batches_.back().names_flushed) {
        const Batch& open = batches_.back();
        if (!small || open.files.size() >= kBatchedNames ||
            open.folder->path != fetch->target.parent_path()) {
            close_batch();
        }
    }
    // No row waits through a long transfer.
    if (!small) {
        if (auto settled = settle_in_flight(); !settled || stale()) {
            return settled;
        }
    }
    const FlushAt flush = small ? FlushAt::Placing : FlushAt::Receiving;
    auto got =
        receive_download(ctx_, entry, fetch->target, expected_at(path), download_folder_, flush);
    // The rows before this file come before anything of it is decided; after a
    // failure, every download before it is ended first.
    if (auto settled = got ? settle_closed() : settle_in_flight(); !settled || stale()) {
        if (got && *got) {
            discard_arrival(**got);
        }
        return settled;
    }
    if (!got) {
        return fail(got.error());
    }
    if (!*got) {
        return {};  // a link or a special file at the target: left alone
    }
    auto arrival = std::make_shared<Arrival>(std::move(**got));
    if (!background_ && !inline_only_) {
        if (auto started = Background::start()) {
            background_ = std::move(*started);
        } else {
            // The same flushes and renames in the same order, only before the next request.
            log::warn(log::kSync,
                      "{} ; chaque fichier reçu est mis en place avant la requête suivante",
                      started.error().text());
            inline_only_ = true;
        }
    }
    if (inline_only_ || !arrival_unopposed(*arrival)) {
        // The local file changed since the walk: it is set aside at once, and
        // its copy sent, before the next request. Without a thread, a file is
        // placed and recorded here too, in the same order as beside it.
        if (auto settled = settle_in_flight(); !settled || stale()) {
            discard_arrival(*arrival);
            return settled;
        }
        if (auto placed = place_arrival(*arrival); !placed) {
            return placed;
        }
        return complete_download(path, *arrival);
    }
    if (batches_.empty() || batches_.back().names_flushed ||
        batches_.back().folder != arrival->folder) {
        close_batch();
        batches_.push_back(Batch{arrival->folder, {}, std::nullopt});
    }
    auto placed = background_->run([arrival] { return rename_arrival(*arrival); });
    batches_.back().files.push_back(Placing{path, arrival, std::move(placed)});
    if (!small) {
        close_batch();
    }
    return {};
}

void Executor::close_batch() {
    if (batches_.empty() || batches_.back().names_flushed) {
        return;
    }
    Batch& batch = batches_.back();
    std::vector<std::shared_ptr<Arrival>> arrivals;
    arrivals.reserve(batch.files.size());
    for (const Placing& file : batch.files) {
        arrivals.push_back(file.arrival);
    }
    // Behind the batch's renames on the same thread, so it holds every one of them.
    batch.names_flushed =
        background_->run([arrivals = std::move(arrivals)] { return flush_names(arrivals); });
}

Status Executor::settle_in_flight() {
    close_batch();
    return settle_closed();
}

Status Executor::settle_closed() {
    while (!batches_.empty() && batches_.front().names_flushed) {
        Batch batch = std::move(batches_.front());
        batches_.pop_front();
        if (auto settled = settle_batch(batch); !settled || stale()) {
            in_flight_failed_ = !settled;
            abandon_in_flight();
            return settled;
        }
    }
    return {};
}

Status Executor::settle_batch(Batch& batch) {
    // Returned once every job before it has: the batch's renames are all done.
    const Status flushed = batch.names_flushed->get();
    for (std::size_t i = 0; i < batch.files.size(); ++i) {
        Placing& file = batch.files[i];
        Status result = file.placed.get();
        if (!result) {
            // Its own rename failed (its folder went, most often): that file alone
            // waits for the next pass, its partial file gone with it.
            discard_arrival(*file.arrival);
            result = leave_if_its_own(file.path, std::move(result));
        } else if (!flushed) {
            result = flushed;
        } else {
            result = leave_if_its_own(file.path, complete_download(file.path, *file.arrival));
        }
        if (result && !stale()) {
            continue;
        }
        for (; i < batch.files.size(); ++i) {
            discard_arrival(*batch.files[i].arrival);
        }
        return result;
    }
    return {};
}

void Executor::abandon_in_flight() {
    close_batch();
    for (Batch& batch : batches_) {
        (void)batch.names_flushed->get();
        for (Placing& file : batch.files) {
            discard_arrival(*file.arrival);
        }
    }
    batches_.clear();
}

Status Executor::complete_download(const std::string& path, Arrival& arrival) {
    const webdav::RemoteEntry& entry = arrival.entry;
    const ConflictNamer namer = [this, &entry](const fs::path& at) {
        return free_copy_name(entry, at);
    };
    auto got = finish_download(ctx_, arrival, namer);
    if (!got) {
        if (got.error().kind() == error::ErrorKind::NotFound) {
            // Deleted on the server since the listing: the next pass decides.
            log::info(log::kSync, "{} n'est plus sur le serveur : repris à la prochaine passe",
                      path);
            return {};
        }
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
// recorded. And a server version shorter than the one this device was sending
// when its upload was cut (the program, the line or the server stopped),
// written since that upload began, is what the upload left when its bytes are
// the beginning of the local file, unchanged since: the whole file is sent
// again rather than set aside. A shorter server version that this device is
// not shown to have left is someone's edit, and a conflict.
Result<bool> Executor::settle_by_content(const std::string& path, const webdav::RemoteEntry& entry,
                                         const fs::path& target) {
    const LocalEntry* l = local_.find(path);
    if (l == nullptr || l->is_dir || entry.is_dir || !entry.size) {
        return false;
    }
    const StoredItem* row = stored_.find(path);
    const std::uint64_t server_size = *entry.size;
    const FileStamp seen = l->stamp();
    const bool unrecorded_twin = row == nullptr && server_size == seen.size;
    auto mark = ctx_.db->upload_mark(path);
    if (!mark) {
        return fail(mark.error());
    }
    const bool left_here = *mark && server_size < static_cast<std::uint64_t>((*mark)->size) &&
                           entry.last_modified && *entry.last_modified >= (*mark)->started - 1;
    // Only a file unchanged since its upload began shows what that upload sent, and then the
    // server's bytes are compared with it. Once the file changed here, nothing shows that a
    // shorter version on the server is what the upload left rather than someone's edit:
    // both versions are kept.
    const bool shown_here = left_here && seen == marked_stamp(**mark);
    // A mark the server's version does not fit is done with: that version is someone
    // else's, and must never later pass for what the upload left.
    if (*mark && !shown_here) {
        if (left_here) {
            log::info(log::kSync,
                      "{} : le serveur tient une version plus courte ({} octets sur {}) écrite "
                      "depuis un envoi interrompu, et le fichier a changé ici depuis : les deux "
                      "versions sont gardées",
                      path, server_size, (*mark)->size);
        }
        if (auto cleared = ctx_.db->clear_upload_mark(path); !cleared) {
            return fail(cleared.error());
        }
    }
    const bool cut_upload = shown_here && server_size < seen.size;
    if (!unrecorded_twin && !cut_upload) {
        return false;
    }
    // The copy is made, read and removed in the target's own folder, reached
    // from the sync root without following a link, and it never replaces
    // anything: a folder swapped for a link meanwhile cannot lead it outside.
    auto place = localfs::place_of(ctx_.sync_root, target, false);
    if (!place) {
        return fail(place.error());
    }
    if (!*place) {
        return false;  // a link on the way: setting aside leaves it alone too
    }
    const localfs::Folder& folder = (*place)->folder;
    const std::string& name = (*place)->name;
    const auto still_as_seen = [&] {
        const localfs::Item now = folder.look(name);
        return now.kind == localfs::Kind::File && stamp_of(now) == seen;
    };
    if (!still_as_seen()) {
        return false;  // changed since the walk: set aside like any conflict
    }
    // Beside the local file under the partial name, which neither walk nor
    // the watcher looks at.
    const std::string copy = partial_path_for(target).filename().native();
    bool created = false;
    const webdav::DestinationOpener open_copy = [&]() -> Result<localfs::UniqueFd> {
        int code = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            localfs::UniqueFd file(
                ::openat(folder.fd(), copy.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
            if (file.valid()) {
                created = true;
                return file;
            }
            code = errno;
            if (code != EEXIST || folder.look(copy).kind != localfs::Kind::File) {
                break;
            }
            // The partial file of an earlier attempt: ours to replace.
            ::unlinkat(folder.fd(), copy.c_str(), 0);
        }
        return fail(AppError::other(fmt::format(
            "écriture de {} : {}", (folder.path() / copy).string(), localfs::system_text(code))));
    };
    // Only compared, then removed: no row ever claims this copy, so it is not flushed.
    auto got = ctx_.client->download_into(entry.path, open_copy, folder.path() / copy, nullptr,
                                          webdav::Durability::Transient);
    std::optional<Result<ContentRelation>> relation;
    if (got) {
        relation = compare_contents_in(folder.fd(), folder.path(), copy, name);
    }
    if (created) {
        ::unlinkat(folder.fd(), copy.c_str(), 0);
    }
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
        return resend(path);
    }
    return false;
}

Result<bool> Executor::resend(const std::string& path) {
    if (auto sent = upload_reported(path); !sent) {
        return fail(sent.error());
    }
    // Sent, or left for the next pass when the server's copy changed again.
    return true;
}

Status Executor::conflict(const std::string& path) {
    auto fetch = fetch_of(path);
    if (!fetch) {
        return fail(fetch.error());
    }
    const webdav::RemoteEntry& entry = fetch->entry;
    const fs::path& target = fetch->target;
    auto settled = settle_by_content(path, entry, target);
    if (!settled) {
        return fail(settled.error());
    }
    if (*settled) {
        return {};
    }
    auto name = free_copy_name(entry, target);
    if (!name) {
        return fail(name.error());
    }
    fs::path aside = target;
    aside.replace_filename(*name);
    auto moved_aside = set_aside_local(ctx_, target, *name);
    if (!moved_aside) {
        return fail(moved_aside.error());
    }
    if (!*moved_aside) {
        return {};
    }
    const ConflictNamer namer = [this, &entry](const fs::path& at) {
        return free_copy_name(entry, at);
    };
    auto got = sync_download(ctx_, entry, target, ExpectedLocal{}, namer);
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
}  // namespace vantorel::sync
