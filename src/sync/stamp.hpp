#pragma once

#include <cstdint>
#include <optional>

// A local file's stamp, as the walk, the transfers and the record hold it; free of I/O.
namespace vantorel::sync {

// What the record holds of a local file: its length, its modification time in whole
// seconds since the epoch, and what the file system gives beyond that: the nanoseconds of
// that time, the change time, and the file's identity (device and inode), which a rename
// keeps. A stamp without the detail (inode 0: one read back from a row, or a mark, written
// before the detail was kept) compares with any other on size and second alone, as those
// rows always did.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint32_t mtime_ns = 0;
    std::uint32_t ctime_ns = 0;
    std::int64_t ctime = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool detailed() const noexcept { return inode != 0; }
    bool operator==(const FileStamp& other) const noexcept {
        if (size != other.size || mtime != other.mtime) {
            return false;
        }
        if (!detailed() || !other.detailed()) {
            return true;
        }
        return mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns && ctime == other.ctime &&
               device == other.device && inode == other.inode;
    }
};
// None for anything that is not a readable regular file dated after 1970.
using LocalStamp = std::optional<FileStamp>;

// Whether the stamp, taken at `now` (Unix seconds), cannot tell the content it was taken
// from from a rewrite of the same size made right after: the file's last change falls in
// the second of the stamp (the system dates writes by a clock that moves in steps, so two
// writes close together may bear the same time to the nanosecond), or in the second
// before it where the system keeps whole seconds only. Such a stamp is confirmed by
// content before the file counts as unchanged.
inline bool stamp_unsure(const FileStamp& stamp, std::int64_t now) noexcept {
    const std::int64_t last = stamp.ctime > stamp.mtime ? stamp.ctime : stamp.mtime;
    const bool whole_seconds = stamp.mtime_ns == 0 && stamp.ctime_ns == 0;
    return last + (whole_seconds ? 1 : 0) >= now;
}

// The detail of a stamp folded into one number, and its identity into another: what a
// pass keeps of a row, so that the record costs little memory per path. Two different
// details fold alike with a chance of one in 2^64.
std::uint64_t fold_detail(std::uint32_t mtime_ns, std::uint32_t ctime_ns, std::int64_t ctime,
                          std::uint64_t device, std::uint64_t inode) noexcept;
std::uint64_t fold_identity(std::uint64_t device, std::uint64_t inode) noexcept;

}  // namespace vantorel::sync
