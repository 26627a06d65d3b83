#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/app_error.hpp"

// Access to the files of one folder tree (the sync root) that never follows a
// symbolic link below that folder's own path and never waits on a pipe: every
// step from the root down is taken relative to an open folder, with
// O_NOFOLLOW, so a link planted anywhere on the way cannot lead a write or a
// read out of the tree.
namespace vantorel::localfs {

// A file descriptor that closes itself.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes now and reports whether the close itself failed (-1 with errno set).
    int close() noexcept;

  private:
    int fd_;
};

// What stands at a name, seen without following a symbolic link.
enum class Kind : std::uint8_t {
    Missing,
    File,    // a regular file
    Folder,  // a real folder, not a link to one
    Held,    // a symbolic link, a pipe, a socket or a device
};

struct Item {
    Kind kind = Kind::Missing;
    std::uint64_t size = 0;    // files only
    std::int64_t mtime = 0;    // files only: whole seconds, negative before 1970
    std::uint64_t device = 0;  // the file system that holds it (st_dev)
    // Files only: what the system gives beyond the second, and the file's inode.
    std::uint32_t mtime_ns = 0;
    std::uint32_t ctime_ns = 0;
    std::int64_t ctime = 0;
    std::uint64_t inode = 0;
};

// The kind of an examined item (the st_mode of an lstat).
Kind kind_of_mode(unsigned mode) noexcept;

// `name` in the folder open as `folder_fd`, examined without following a link; none when it
// cannot be examined (gone, or refused), errno then saying why.
std::optional<Item> examine(int folder_fd, const char* name) noexcept;

// A folder read item by item in the order the system lists them. Its items are examined and
// its sub-folders entered relative to it, so that a walk over many files never has the
// system resolve whole paths again and again, and never follows a link below the folder.
class FolderReader {
  public:
    // Opens `path` itself (which may be a link to a folder). Other with "lecture de {} : {}"
    // on failure, as for every failure below.
    static Result<FolderReader> open(const std::filesystem::path& path);

    // Opens the sub-folder `name`, refusing a link.
    Result<FolderReader> enter(const std::string& name) const;

    // The next item's name ("." and ".." skipped), none at the end. The name is valid until
    // the next call.
    Result<std::optional<std::string_view>> next();

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return ::dirfd(dir_.get()); }
    // The file system that holds this folder (st_dev).
    std::uint64_t device() const noexcept { return device_; }
    std::optional<Item> examine(const std::string& name) const noexcept {
        return localfs::examine(fd(), name.c_str());
    }

  private:
    struct CloseDir {
        void operator()(DIR* dir) const noexcept { ::closedir(dir); }
    };
    FolderReader(DIR* dir, std::filesystem::path path, std::uint64_t device)
        : dir_(dir), path_(std::move(path)), device_(device) {}
    static Result<FolderReader> adopt(int fd, std::filesystem::path path);

    std::unique_ptr<DIR, CloseDir> dir_;
    std::filesystem::path path_;
    std::uint64_t device_ = 0;
};

// An open folder of the tree.
class Folder {
  public:
    // Opens `path`, the root or a folder below it, one component at a time
    // without following a link below the root (the root itself may be one).
    // With `create_missing`, missing folders are created on the way. None when
    // a link or special file stands on the way; Other with "création de {} :
    // {}" (when creating) or "lecture de {} : {}" for any other failure.
    static Result<std::optional<Folder>> open(const std::filesystem::path& root,
                                              const std::filesystem::path& path,
                                              bool create_missing);

    int fd() const noexcept { return fd_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }
    // True when this open created the folder itself (not only its parents).
    bool created() const noexcept { return created_; }

    Item look(const std::string& name) const;

  private:
    Folder(UniqueFd fd, std::filesystem::path path, bool created)
        : fd_(std::move(fd)), path_(std::move(path)), created_(created) {}

    UniqueFd fd_;
    std::filesystem::path path_;
    bool created_ = false;
};

// The folder that holds `path` (strictly below the root) and its last name.
struct Place {
    Folder folder;
    std::string name;

    std::filesystem::path path() const { return folder.path() / name; }
    Item look() const { return folder.look(name); }
};

// As Folder::open, for the folder holding `path`.
Result<std::optional<Place>> place_of(const std::filesystem::path& root,
                                      const std::filesystem::path& path, bool create_missing);

// The system's description of an errno value.
std::string system_text(int code);

}  // namespace vantorel::localfs
