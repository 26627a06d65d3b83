/*
 * Builds a local file's stamp from a `stat` result or a walked item, reads it from a path, and
 * hashes file content when a stamp is too recent to be trusted alone. A transfer takes the stamp,
 * `digest_for_row` adds a content digest only for detailed stamps that `stamp_unsure` flags, and
 * `file_row` packs both into the state row. `changed_since_walk` checks a download target against
 * what the walk saw there. `restamp_after_rename` takes the stamp again once the rename has
 * changed the change time.
 */
#include "sync/stamp_rows.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <utility>

namespace vantorel::sync {

namespace fs = std::filesystem;

namespace {

// What a digest that no content has looks like: shorter than any real one.
constexpr std::string_view kNoContent{"\0", 1};
// Sixteen bytes of digest, so the one-byte marker above can never equal a real digest.
constexpr std::size_t kDigestBytes = 16;

}  // namespace

// A negative seconds value is clamped to 0 and the other fields are cast as they are: `st_mtim`
// {-5, 300} gives mtime 0 and mtime_ns 300.
FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size),
                     st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                     static_cast<std::uint32_t>(st.st_ctim.tv_nsec),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino)};
}

FileStamp stamp_of(const localfs::Item& item) {
    return FileStamp{item.size,     item.mtime < 0 ? 0 : item.mtime,
                     item.mtime_ns, item.ctime_ns,
                     item.ctime,    item.device,
                     item.inode};
}

// Uses `stat`, so a link to a regular file yields the stamp of the file it points to; times before
// 1970 give none.
LocalStamp local_file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    return stamp_of(st);
}

// Uses `lstat`, so a link is not a regular file here and gives none; a negative time is not
// rejected but clamped to 0 by `stamp_of`.
LocalStamp regular_file_stamp(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return stamp_of(st);
}

// Hashes the whole file with libsodium's generic hash in 64 KiB `pread` chunks from offset 0,
// leaving the descriptor's own offset untouched. An interrupted read is retried; any other read
// error gives none. An empty file ends at the first read and gets the digest of no input.
std::optional<std::string> content_digest(int fd) {
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kDigestBytes);
    std::array<unsigned char, 64 * 1024> buffer{};
    off_t at = 0;
    while (true) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
        at += got;
    }
    std::array<unsigned char, kDigestBytes> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Hashes only a detailed stamp that is still unsure at the present time. Example: mtime 100 with
// nonzero nanoseconds is hashed at now 100 and skipped at now 101. With whole seconds only it is
// still hashed at 101, since 100 + 1 >= 101.
std::string digest_for_row(int fd, const FileStamp& stamp) {
    if (!stamp.detailed() || !stamp_unsure(stamp, static_cast<std::int64_t>(std::time(nullptr)))) {
        return {};
    }
    auto digest = content_digest(fd);
    struct stat st {};
    // Read first, then checked: a write during the read leaves another stamp, and a
    // digest that matches no content; one right after it changes the stamp again.
    if (!digest || ::fstat(fd, &st) != 0 || !(stamp_of(st) == stamp)) {
        // The one-byte marker is stored instead, so the row never confirms content from a read
        // that may not match the stamp.
        return std::string(kNoContent);
    }
    return std::move(*digest);
}

std::string digest_for_row(const fs::path& path, const LocalStamp& stamp) {
    if (!stamp || !stamp->detailed() ||
        !stamp_unsure(*stamp, static_cast<std::int64_t>(std::time(nullptr)))) {
        return {};
    }
    // A target that cannot be opened also gets the marker rather than no digest, since its stamp
    // still needed confirming.
    localfs::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        return std::string(kNoContent);
    }
    return digest_for_row(file.get(), *stamp);
}

// The digest is kept only inside the local detail, so an undetailed stamp drops it. Without a
// stamp, every local field stays unset.
state::StateEntry file_row(std::string_view path, std::optional<std::uint64_t> remote_size,
                           std::optional<std::int64_t> remote_mtime, const LocalStamp& stamp,
                           std::string digest) {
    state::StateEntry row;
    row.path = std::string(path);
    row.is_dir = false;
    if (remote_size) {
        row.remote_size = static_cast<std::int64_t>(*remote_size);
    }
    row.remote_mtime = remote_mtime;
    if (stamp) {
        row.local_size = static_cast<std::int64_t>(stamp->size);
        row.local_mtime = stamp->mtime;
        if (stamp->detailed()) {
            row.local_detail = state::LocalDetail{
                stamp->mtime_ns,
                stamp->ctime,
                stamp->ctime_ns,
                static_cast<std::int64_t>(stamp->device),
                static_cast<std::int64_t>(stamp->inode),
                std::move(digest),
            };
        }
    }
    return row;
}

// Compares through `FileStamp::operator==`, so an undetailed expectation is met on size and second
// alone. A folder or held item now at the target yields no stamp, which counts as changed unless
// the walk also saw no file there.
bool changed_since_walk(const ExpectedLocal& expected, const localfs::Item& now) {
    if (now.kind == localfs::Kind::Missing) {
        return false;  // nothing there to protect
    }
    if (!expected.present) {
        return true;  // something appeared where nothing was
    }
    std::optional<FileStamp> file;
    if (now.kind == localfs::Kind::File) {
        file = stamp_of(now);
    }
    return file != expected.file;
}

// The change time is left out of the comparison because the rename itself moves it. The new stamp
// replaces the old one only when size, time to the nanosecond and inode all still match. Without a
// stamp, an open file or a successful `fstat`, nothing changes.
void restamp_after_rename(Arrival& arrival) {
    struct stat st {};
    if (!arrival.stamp || !arrival.file.valid() || ::fstat(arrival.file.get(), &st) != 0) {
        return;
    }
    const FileStamp now = stamp_of(st);
    const FileStamp& before = *arrival.stamp;
    if (now.size == before.size && now.mtime == before.mtime && now.mtime_ns == before.mtime_ns &&
        now.inode == before.inode) {
        arrival.stamp = now;
    }
}

}  // namespace vantorel::sync
