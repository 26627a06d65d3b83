// The upload of one file and the check after it: what the server holds once the
// request has been answered, and whether it is what this device sent.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "sync/local_path.hpp"
#include "sync/stamp_rows.hpp"
#include "sync/text.hpp"
#include "sync/transfer.hpp"
#include "webdav/client.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;

// Sends of a file that keeps changing under them, within one upload: each one
// after the first starts over from the file as it is then.
constexpr int kSends = 4;
// A server that still handles the cut request of the send before answers the
// next one 423 for a moment: it is asked again this often, this far apart.
constexpr int kLockWaits = 8;
constexpr std::chrono::milliseconds kLockWait{250};

AppError read_failure(const fs::path& path, int code) {
    return AppError::other(
        fmt::format("lecture de {} : {}", path.string(), localfs::system_text(code)));
}

// Whether the server's answer describes another version than the one this device
// wrote: tags decide where both are strong, else sizes.
bool another_version(const ExpectedRemote& expected,
                     const std::optional<webdav::RemoteEntry>& now) {
    if (!now) {
        return expected.etag || expected.size;
    }
    if (expected.etag && now->etag && webdav::is_strong_etag(*expected.etag) &&
        webdav::is_strong_etag(*now->etag)) {
        return *expected.etag != *now->etag;
    }
    return expected.size && now->size && *expected.size != *now->size;
}

// What the check after a write found.
struct Checked {
    state::WriteOutcome row = state::WriteOutcome::Written;
    // The server holds the version this device wrote (its row was written).
    bool ours = false;
    std::optional<webdav::RemoteEntry> remote;
};

Result<Checked> check_remote(const SyncContext& ctx, std::string_view drive_path,
                             std::optional<LocalStamp> sent, const ExpectedRemote& expected) {
    auto local = local_path_for(ctx.sync_root, ctx.zone, drive_path);
    if (!local) {
        return fail(local.error());
    }
    auto remote = ctx.client->stat(drive_path);
    if (!remote) {
        return fail(remote.error());
    }
    const LocalStamp recorded = sent ? *sent : local_file_stamp(*local);
    Checked checked;
    checked.remote = std::move(*remote);
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;
    if (checked.remote) {
        size = checked.remote->size;
        mtime = checked.remote->last_modified;
    }
    if (another_version(expected, checked.remote)) {
        log::info(log::kSync,
                  "{} : le serveur tient une autre version que celle envoyée ; les deux seront "
                  "comparées à la prochaine passe",
                  drive_path);
        auto removed = ctx.db->remove(drive_path, ctx.generation);
        if (!removed) {
            return fail(removed.error());
        }
        checked.row = *removed;
        return checked;
    }
    std::string digest = digest_for_row(*local, recorded);
    auto written = ctx.db->upsert(file_row(drive_path, size, mtime, recorded, std::move(digest)),
                                  ctx.generation);
    if (!written) {
        return fail(written.error());
    }
    checked.row = *written;
    checked.ours = true;
    return checked;
}

// What a send over the copy this device just left asks of the server: that copy's tag.
// None when it has only a weak one, which no condition can name: the row of that copy
// then stands until the next pass sends the file.
std::optional<webdav::WriteCondition> over_own_copy(const std::optional<std::string>& answered,
                                                    const Checked& checked) {
    if (answered && webdav::is_strong_etag(*answered)) {
        return webdav::WriteCondition{.if_match = *answered};
    }
    if (!checked.remote || !checked.remote->etag) {
        // A server that lists no tags takes every write unconditioned.
        return webdav::WriteCondition{};
    }
    if (webdav::is_strong_etag(*checked.remote->etag)) {
        return webdav::WriteCondition{.if_match = *checked.remote->etag};
    }
    return std::nullopt;
}

}  // namespace

LocalStamp open_file_stamp(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    return stamp_of(st);
}

FileStamp marked_stamp(const state::UploadMark& mark) {
    return FileStamp{static_cast<std::uint64_t>(mark.size), mark.mtime};
}

Result<UploadResult> sync_upload(const SyncContext& ctx, std::string_view drive_path,
                                 const webdav::WriteCondition& condition) {
    auto local = local_path_for(ctx.sync_root, ctx.zone, drive_path);
    if (!local) {
        return fail(local.error());
    }
    // The mark of an earlier upload of this file, which an upload that writes nothing
    // leaves in place: the server may still hold what that one left.
    auto earlier = ctx.db->upload_mark(drive_path);
    if (!earlier) {
        return fail(earlier.error());
    }
    webdav::WriteCondition asked = condition;
    bool cut_here = false;  // a send of this upload was cut: the server may hold a piece of it
    int lock_waits = 0;
    for (int send = 1;; ++send) {
        // Opened from the sync root without following a link, so that only a
        // file that lies in the sync root is ever sent.
        auto place = localfs::place_of(ctx.sync_root, *local, false);
        if (!place) {
            return fail(AppError::other(
                fmt::format("lecture de {} : {}", local->string(), place.error().text())));
        }
        if (!*place) {
            return fail(read_failure(*local, ELOOP));
        }
        localfs::UniqueFd file(::openat((*place)->folder.fd(), (*place)->name.c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) {
            return fail(read_failure(*local, errno));
        }
        // Kept beside the client's, to see once the server has answered whether the file
        // changed while its bytes were read: then they may mix two versions.
        localfs::UniqueFd watched(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
        if (!watched.valid()) {
            return fail(read_failure(*local, errno));
        }
        const LocalStamp before = open_file_stamp(file.get());
        if (before) {
            const state::UploadMark mark{static_cast<std::int64_t>(before->size), before->mtime,
                                         static_cast<std::int64_t>(std::time(nullptr))};
            auto marked = ctx.db->mark_upload(drive_path, mark, ctx.generation);
            if (!marked) {
                return fail(marked.error());
            }
            if (*marked == state::WriteOutcome::Skipped) {
                return UploadResult{state::WriteOutcome::Skipped, false};
            }
        }
        ProgressCounter counter(std::string(last_segment(drive_path)), Direction::Up, ctx.events);
        auto sent = ctx.client->put_file(
            std::move(file), *local, drive_path,
            [&counter](std::uint64_t done, std::uint64_t length) { counter.update(done, length); },
            asked);
        const bool changed = open_file_stamp(watched.get()) != before;
        // Until the server has taken the whole file (or refused it for another version), what
        // it holds may still be left from this upload or an earlier cut one.
        if (!sent) {
            if (changed && send < kSends) {
                // Cut by the change itself (the file shrank under the reader): whatever the
                // server kept of it is this device's, and the file as it is now goes whole.
                log::info(log::kSync, "{} a changé pendant l'envoi : renvoyé entier",
                          local->string());
                cut_here = true;
                continue;
            }
            return fail(sent.error());
        }
        if (sent->locked) {
            if (cut_here && lock_waits < kLockWaits) {
                // Most likely the server still finishing with the send that was cut.
                ++lock_waits;
                --send;
                std::this_thread::sleep_for(kLockWait);
                continue;
            }
            // What the server holds may still be left from an earlier cut upload of this file,
            // which only that upload's mark tells. Without one, the mark now in place stays:
            // the lock may be the server still busy with this very request, sent once and cut
            // before the HTTP client sent it again, and a piece of it may be what it keeps.
            Status restored;
            if (!cut_here && *earlier) {
                if (auto again = ctx.db->mark_upload(drive_path, **earlier, ctx.generation);
                    !again) {
                    restored = fail(again.error());
                }
            }
            if (!restored) {
                return fail(restored.error());
            }
            return UploadResult{state::WriteOutcome::Written, true, true};
        }
        if (auto cleared = ctx.db->clear_upload_mark(drive_path); !cleared) {
            return fail(cleared.error());
        }
        if (sent->precondition_failed) {
            log::info(log::kSync,
                      "{} a changé sur le serveur depuis la liste : repris à la prochaine passe",
                      drive_path);
            return UploadResult{state::WriteOutcome::Written, true};
        }
        // The length sent, not the one just read: a file still being written may have grown
        // between the two.
        ExpectedRemote expected;
        expected.etag = sent->etag;
        expected.size = sent->length;
        // The row holds the stamp taken before sending: a file that changed meanwhile
        // differs from it, so even a copy left for the next pass is sent again, never
        // counted as sent nor set aside against itself.
        auto checked = check_remote(ctx, drive_path, before, expected);
        if (!checked) {
            return fail(checked.error());
        }
        if (!changed || !checked->ours || checked->row == state::WriteOutcome::Skipped) {
            return UploadResult{checked->row, false};
        }
        // What the server took may mix the version before the change with the one after:
        // sent again at once over that copy, recognised as this device's by its tag.
        const auto over = over_own_copy(sent->etag, *checked);
        if (!over || send >= kSends) {
            log::info(log::kSync, "{} a changé pendant l'envoi ; il repartira à la prochaine passe",
                      local->string());
            return UploadResult{checked->row, false};
        }
        log::info(log::kSync, "{} a changé pendant l'envoi : renvoyé entier", local->string());
        asked = *over;
    }
}

Result<state::WriteOutcome> record_remote_stat(const SyncContext& ctx, std::string_view drive_path,
                                               std::optional<LocalStamp> sent,
                                               const ExpectedRemote& expected) {
    auto checked = check_remote(ctx, drive_path, sent, expected);
    if (!checked) {
        return fail(checked.error());
    }
    if (sent) {
        auto local = local_path_for(ctx.sync_root, ctx.zone, drive_path);
        if (local && *sent != local_file_stamp(*local)) {
            log::info(log::kSync, "{} a changé pendant l'envoi ; il repartira à la prochaine passe",
                      local->string());
        }
    }
    return checked->row;
}

}  // namespace vantorel::sync
