#include "sync/transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <system_error>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "sync/local_path.hpp"
#include "sync/stamp_rows.hpp"
#include "sync/temporaries.hpp"
#include "sync/text.hpp"
#include "webdav/client.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;

void warn_held(const fs::path& target) {
    log::warn(log::kSync, "{} est un lien ou un fichier spécial : présent, non synchronisé",
              target.string());
}

AppError system_failure(std::string_view action, const fs::path& path, int code) {
    return AppError::other(
        fmt::format("{} de {} : {}", action, path.string(), localfs::system_text(code)));
}

void drop_partial(Arrival& arrival) {
    if (!arrival.dropped) {
        ::unlinkat(arrival.folder->folder.fd(), arrival.partial_name.c_str(), 0);
        arrival.dropped = true;
    }
}

// Flushes the folder's names, the one that the rename just gave included.
int flush_folder(const Arrival& arrival) {
    if (arrival.folder->entries.valid()) {
        return ::fsync(arrival.folder->entries.get()) == 0 ? 0 : errno;
    }
    // A folder that may be written but not read cannot be opened to flush it:
    // its whole file system is flushed instead.
    return ::syncfs(arrival.file.get()) == 0 ? 0 : errno;
}

// None when the target no longer stands as the walk saw it; otherwise whether
// a file stands there, to be replaced.
std::optional<bool> unopposed_replace(const Arrival& arrival) {
    const localfs::Item now = arrival.folder->folder.look(arrival.name);
    if (now.kind == localfs::Kind::Missing) {
        return false;
    }
    if (now.kind == localfs::Kind::File && !changed_since_walk(arrival.expected, now)) {
        return true;
    }
    return std::nullopt;
}

}  // namespace

Result<std::optional<Arrival>> receive_download(
    const SyncContext& ctx, const webdav::RemoteEntry& entry, const fs::path& target,
    const ExpectedLocal& expected, std::shared_ptr<DownloadFolder>& folder, FlushAt flush) {
    const fs::path partial = partial_path_for(target);
    Arrival arrival;
    arrival.entry = entry;
    arrival.target = target;
    arrival.expected = expected;
    arrival.partial_name = partial.filename().native();
    arrival.in_use = std::make_unique<TemporaryInUse>(partial);

    // The target's folder is reached from the sync root without following a
    // link, and the partial file is always a new file of our own: nothing is
    // written through a link, and no pipe is ever opened.
    bool held = false;
    bool created = false;
    const webdav::DestinationOpener open_partial = [&]() -> Result<localfs::UniqueFd> {
        const fs::path parent = target.parent_path();
        if (folder && folder->path == parent && !target.filename().empty()) {
            arrival.name = target.filename().native();
        } else {
            folder.reset();
            auto found = localfs::place_of(ctx.sync_root, target, true);
            if (!found) {
                return fail(found.error());
            }
            if (!*found) {
                held = true;
                return fail(system_failure("écriture", target, ELOOP));
            }
            arrival.name = (*found)->name;
            localfs::UniqueFd entries(
                ::openat((*found)->folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            folder = std::make_shared<DownloadFolder>(
                DownloadFolder{parent, std::move((*found)->folder), std::move(entries)});
        }
        arrival.folder = folder;
        const int at = folder->folder.fd();
        int code = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            localfs::UniqueFd file(
                ::openat(at, arrival.partial_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
            if (file.valid()) {
                created = true;
                // Kept beyond the client's own, which it closes once the body is in.
                arrival.file = localfs::UniqueFd(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
                if (!arrival.file.valid()) {
                    code = errno;
                    break;
                }
                return file;
            }
            code = errno;
            if (code != EEXIST ||
                folder->folder.look(arrival.partial_name).kind != localfs::Kind::File) {
                break;
            }
            // The partial file of an earlier attempt: ours to replace.
            ::unlinkat(at, arrival.partial_name.c_str(), 0);
        }
        return fail(system_failure("écriture", partial, code));
    };

    ProgressCounter counter(entry.name, Direction::Down, ctx.events);
    auto received = ctx.client->download_into(
        entry.path, open_partial, partial,
        [&counter](std::uint64_t done, std::optional<std::uint64_t> total) {
            counter.update(done, total);
        },
        flush == FlushAt::Receiving ? webdav::Durability::Flushed : webdav::Durability::Transient,
        entry.size);
    if (!received) {
        if (created) {
            drop_partial(arrival);
        }
        if (held) {
            warn_held(target);
            return std::optional<Arrival>{};
        }
        return fail(received.error());
    }
    arrival.received = *received;
    arrival.data_due = flush == FlushAt::Placing;
    return std::optional<Arrival>(std::move(arrival));
}

bool arrival_unopposed(const Arrival& arrival) {
    return unopposed_replace(arrival).has_value();
}

Status rename_arrival(Arrival& arrival) {
    const int folder = arrival.folder->folder.fd();
    // The file is on disk before it takes its name or any row claims it.
    if (arrival.data_due) {
        if (::fdatasync(arrival.file.get()) != 0) {
            const int code = errno;
            drop_partial(arrival);
            return fail(system_failure("écriture", partial_path_for(arrival.target), code));
        }
        arrival.data_due = false;
    }
    // Renaming keeps the file's size and time, so the stamp read here is the
    // one of what arrived even if the user touches the file right after.
    const localfs::Item arrived = arrival.folder->folder.look(arrival.partial_name);
    if (arrived.kind == localfs::Kind::File && arrived.mtime >= 0) {
        arrival.stamp = stamp_of(arrived);
        // Read while the file is still ours alone: once in place, a program may rewrite
        // it within the same second, which only its content then tells.
        localfs::UniqueFd readable(::openat(folder, arrival.partial_name.c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        arrival.digest =
            readable.valid() ? digest_for_row(readable.get(), *arrival.stamp) : std::string();
    }
    const std::optional<bool> replace = unopposed_replace(arrival);
    if (!replace) {
        return {};  // for finish_download, which sets the local version aside
    }
    const char* from = arrival.partial_name.c_str();
    const char* to = arrival.name.c_str();
    const int renamed = *replace ? ::renameat(folder, from, folder, to)
                                 : ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
    if (renamed != 0) {
        const int code = errno;
        if (code == EEXIST) {
            return {};  // something appeared at the target meanwhile
        }
        drop_partial(arrival);
        return fail(system_failure("écriture", arrival.target, code));
    }
    arrival.placed = true;
    arrival.name_due = true;
    restamp_after_rename(arrival);
    return {};
}

Status place_arrival(Arrival& arrival) {
    if (auto renamed = rename_arrival(arrival); !renamed) {
        return renamed;
    }
    if (!arrival.name_due) {
        return {};
    }
    if (const int code = flush_folder(arrival); code != 0) {
        return fail(system_failure("écriture", arrival.folder->path, code));
    }
    arrival.name_due = false;
    arrival.file = localfs::UniqueFd();
    return {};
}

Status flush_names(const std::vector<std::shared_ptr<Arrival>>& arrivals) {
    const Arrival* last_due = nullptr;
    for (const auto& arrival : arrivals) {
        if (arrival->name_due) {
            last_due = arrival.get();
        }
    }
    if (last_due == nullptr) {
        return {};
    }
    // One flush of the folder holds every rename made in it before the flush began.
    if (const int code = flush_folder(*last_due); code != 0) {
        return fail(system_failure("écriture", last_due->folder->path, code));
    }
    for (const auto& arrival : arrivals) {
        if (arrival->name_due) {
            arrival->name_due = false;
            arrival->file = localfs::UniqueFd();
        }
    }
    return {};
}

Result<DownloadResult> finish_download(const SyncContext& ctx, Arrival& arrival,
                                       const ConflictNamer& namer) {
    DownloadResult result;
    if (!arrival.placed) {
        const int folder = arrival.folder->folder.fd();
        const std::string& name = arrival.name;
        const char* partial_name = arrival.partial_name.c_str();
        const fs::path& target = arrival.target;
        for (int attempt = 0;; ++attempt) {
            const localfs::Item now = arrival.folder->folder.look(name);
            if (now.kind == localfs::Kind::Held) {
                // Not ours to replace, nor to set aside: renaming a link would
                // send what it points to as a conflict copy.
                drop_partial(arrival);
                warn_held(target);
                result.skipped = true;
                return result;
            }
            bool replace = now.kind != localfs::Kind::Missing;
            // The user may have saved a new version while the server's was
            // arriving; that version is set aside like a conflict rather than
            // overwritten.
            if (now.kind == localfs::Kind::File && changed_since_walk(arrival.expected, now)) {
                auto copy = namer(target);
                if (!copy) {
                    drop_partial(arrival);
                    return fail(copy.error());
                }
                if (::renameat2(folder, name.c_str(), folder, copy->c_str(), RENAME_NOREPLACE) !=
                    0) {
                    const int code = errno;
                    drop_partial(arrival);
                    return fail(system_failure("mise à l'écart", target, code));
                }
                fs::path aside = target;
                aside.replace_filename(*copy);
                log::info(log::kSync, "{} modifié pendant le transfert, mis à l'écart sous {}",
                          target.string(), aside.string());
                result.set_aside = aside;
                replace = false;
            }
            const int renamed =
                replace ? ::renameat(folder, partial_name, folder, name.c_str())
                        : ::renameat2(folder, partial_name, folder, name.c_str(), RENAME_NOREPLACE);
            if (renamed == 0) {
                break;
            }
            const int code = errno;
            if (code == EEXIST && attempt < 3) {
                continue;  // something appeared at the target since it was examined
            }
            drop_partial(arrival);
            return fail(system_failure("écriture", target, code));
        }
        arrival.placed = true;
        arrival.name_due = true;
        restamp_after_rename(arrival);
    }
    if (arrival.name_due) {
        if (const int code = flush_folder(arrival); code != 0) {
            return fail(system_failure("écriture", arrival.folder->path, code));
        }
        arrival.name_due = false;
    }

    // The whole answer arrived (a cut one failed above), yet its length is not the listed
    // one: a server that alters documents as it serves them, or lists stale sizes. The row
    // keeps the listed size, so that the next listing matches it and the file is not fetched
    // again at every pass; a new version on the server still changes the listing.
    const webdav::RemoteEntry& entry = arrival.entry;
    if (entry.size && arrival.received != *entry.size) {
        log::info(log::kSync, "{} : le serveur annonce {} octets et en a servi {} ; gardé tel quel",
                  entry.path, *entry.size, arrival.received);
    }
    auto written = ctx.db->upsert(
        file_row(entry.path, entry.size, entry.last_modified, arrival.stamp, arrival.digest),
        ctx.generation);
    if (!written) {
        return fail(written.error());
    }
    result.row = *written;
    return result;
}

void discard_arrival(Arrival& arrival) {
    if (!arrival.placed) {
        drop_partial(arrival);
    }
}

Result<DownloadResult> sync_download(const SyncContext& ctx, const webdav::RemoteEntry& entry,
                                     const fs::path& target, const ExpectedLocal& expected,
                                     const ConflictNamer& namer) {
    std::shared_ptr<DownloadFolder> folder;
    auto arrival = receive_download(ctx, entry, target, expected, folder, FlushAt::Receiving);
    if (!arrival) {
        return fail(arrival.error());
    }
    if (!*arrival) {
        DownloadResult skipped;
        skipped.skipped = true;
        return skipped;
    }
    if (auto placed = place_arrival(**arrival); !placed) {
        return fail(placed.error());
    }
    return finish_download(ctx, **arrival, namer);
}

Result<state::WriteOutcome> record_settled(const SyncContext& ctx, const webdav::RemoteEntry& entry,
                                           const FileStamp& local) {
    std::string digest;
    if (auto path = local_path_for(ctx.sync_root, ctx.zone, entry.path)) {
        digest = digest_for_row(*path, local);
    }
    return ctx.db->upsert(
        file_row(entry.path, entry.size, entry.last_modified, local, std::move(digest)),
        ctx.generation);
}

Result<bool> set_aside_local(const SyncContext& ctx, const fs::path& target,
                             const std::string& name) {
    auto place = localfs::place_of(ctx.sync_root, target, false);
    if (!place) {
        return fail(AppError::other(
            fmt::format("mise à l'écart de {} : {}", target.string(), place.error().text())));
    }
    if (!*place || (*place)->look().kind == localfs::Kind::Held) {
        warn_held(target);
        return false;
    }
    const int folder = (*place)->folder.fd();
    if (::renameat2(folder, (*place)->name.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
        return fail(system_failure("mise à l'écart", target, errno));
    }
    return true;
}

}  // namespace vantorel::sync
