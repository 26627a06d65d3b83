#include "sync/transfer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "log/log.hpp"
#include "sync/local_path.hpp"
#include "sync/text.hpp"
#include "webdav/client.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;

std::optional<std::int64_t> to_signed(std::optional<std::uint64_t> value) {
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

state::StateEntry file_row(std::string_view path, std::optional<std::uint64_t> remote_size,
                           std::optional<std::int64_t> remote_mtime, const LocalStamp& stamp) {
    state::StateEntry row;
    row.path = std::string(path);
    row.is_dir = false;
    row.remote_size = to_signed(remote_size);
    row.remote_mtime = remote_mtime;
    if (stamp) {
        row.local_size = static_cast<std::int64_t>(stamp->size);
        row.local_mtime = stamp->mtime;
    }
    return row;
}

// What is at `path` now, seen the way the local walk sees it: nothing, a
// regular file with its size and time (0 for a time before 1970), or some
// other item.
struct LocalView {
    bool present = false;
    std::optional<FileStamp> file;
};

LocalView look_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        return {true, std::nullopt};
    }
    const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
    return {true, FileStamp{static_cast<std::uint64_t>(st.st_size), mtime}};
}

bool changed_since_walk(const ExpectedLocal& expected, const LocalView& now) {
    if (!now.present) {
        return false;  // nothing there to protect
    }
    if (!expected.present) {
        return true;  // something appeared where nothing was
    }
    return now.file != expected.file;
}

}  // namespace

Result<DownloadResult> sync_download(const SyncContext& ctx, const webdav::RemoteEntry& entry,
                                     const fs::path& target, const ExpectedLocal& expected,
                                     const ConflictNamer& namer) {
    const fs::path partial = partial_path_for(target);
    auto drop_partial = [&] {
        std::error_code ignored;
        fs::remove(partial, ignored);
    };

    ProgressCounter counter(entry.name, Direction::Down, ctx.events);
    auto received = ctx.client->download_to(
        entry.path, partial, [&counter](std::uint64_t done, std::optional<std::uint64_t> total) {
            counter.update(done, total);
        });
    if (!received) {
        drop_partial();
        return fail(received.error());
    }

    DownloadResult result;
    // The user may have saved a new version while the server's was arriving;
    // that version is set aside like a conflict rather than overwritten.
    if (changed_since_walk(expected, look_at(target))) {
        auto name = namer(target);
        if (!name) {
            drop_partial();
            return fail(name.error());
        }
        fs::path aside = target;
        aside.replace_filename(*name);
        std::error_code ec;
        fs::rename(target, aside, ec);
        if (ec) {
            drop_partial();
            return fail(AppError::other(
                fmt::format("mise à l'écart de {} : {}", target.string(), ec.message())));
        }
        log::info(log::kSync, "{} modifié pendant le transfert, mis à l'écart sous {}",
                  target.string(), aside.string());
        result.set_aside = aside;
    }

    // Renaming keeps the file's size and time, so the stamp read here is the
    // one of what arrived even if the user touches the file right after.
    const LocalStamp stamp = local_file_stamp(partial);
    std::error_code ec;
    fs::rename(partial, target, ec);
    if (ec) {
        drop_partial();
        return fail(
            AppError::other(fmt::format("écriture de {} : {}", target.string(), ec.message())));
    }

    // A server still writing the file (a cut upload landing) can list one
    // size and serve fewer bytes. The row then holds the size received, so that
    // the next pass sees the server's version as changed and fetches it again,
    // instead of taking the short local file for the listed one for good.
    std::optional<std::uint64_t> remote_size = entry.size;
    if (entry.size && *received != *entry.size) {
        log::info(log::kSync, "{} : {} octets reçus pour {} annoncés ; repris à la prochaine passe",
                  entry.path, *received, *entry.size);
        remote_size = *received;
    }
    auto written = ctx.db->upsert(file_row(entry.path, remote_size, entry.last_modified, stamp),
                                  ctx.generation);
    if (!written) {
        return fail(written.error());
    }
    result.row = *written;
    return result;
}

Result<state::WriteOutcome> record_settled(const SyncContext& ctx, const webdav::RemoteEntry& entry,
                                           const FileStamp& local) {
    return ctx.db->upsert(file_row(entry.path, entry.size, entry.last_modified, local),
                          ctx.generation);
}

Result<state::WriteOutcome> sync_upload(const SyncContext& ctx, std::string_view drive_path) {
    auto local = local_path_for(ctx.sync_root, ctx.zone, drive_path);
    if (!local) {
        return fail(local.error());
    }
    // The stamp of what is about to be sent; an edit during the transfer makes
    // the file differ from it, so the next pass sends the newer content.
    const LocalStamp before = local_file_stamp(*local);
    ProgressCounter counter(std::string(last_segment(drive_path)), Direction::Up, ctx.events);
    auto sent = ctx.client->upload_from(
        *local, drive_path,
        [&counter](std::uint64_t done, std::uint64_t length) { counter.update(done, length); });
    if (!sent) {
        return fail(sent.error());
    }
    return record_remote_stat(ctx, drive_path, before);
}

Result<state::WriteOutcome> record_remote_stat(const SyncContext& ctx, std::string_view drive_path,
                                               std::optional<LocalStamp> sent) {
    auto local = local_path_for(ctx.sync_root, ctx.zone, drive_path);
    if (!local) {
        return fail(local.error());
    }
    auto remote = ctx.client->stat(drive_path);
    if (!remote) {
        return fail(remote.error());
    }
    const LocalStamp now = local_file_stamp(*local);
    LocalStamp recorded = now;
    if (sent) {
        if (*sent != now) {
            log::info(log::kSync, "{} a changé pendant l'envoi ; il repartira à la prochaine passe",
                      local->string());
        }
        recorded = *sent;
    }
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;
    if (*remote) {
        size = (*remote)->size;
        mtime = (*remote)->last_modified;
    }
    return ctx.db->upsert(file_row(drive_path, size, mtime, recorded), ctx.generation);
}

}  // namespace vantorel::sync
