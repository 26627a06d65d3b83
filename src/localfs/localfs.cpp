/*
 * Implements access to the sync tree one open folder at a time. steps_below splits a path into
 * names below the root, and Folder::open walks them with openat from an O_PATH descriptor of the
 * root, creating missing folders when asked. place_of opens the parent of a path so that its last
 * name can be acted on. FolderReader wraps a DIR opened from a descriptor, so a walk reads names
 * and examines or enters children relative to it. Descriptors are held by UniqueFd or the DIR, and
 * failure paths close what they opened.
 */
#include "localfs/localfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vantorel::localfs {

namespace fs = std::filesystem;

// Closing the held descriptor before taking the other's keeps it from leaking; the self-check
// stops a self-move from closing the descriptor it would keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    close();
}

int UniqueFd::close() noexcept {
    // exchange sets fd_ to -1 before the close, so the destructor never closes the same number a
    // second time; an empty holder reports 0.
    return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0;
}

std::string system_text(int code) {
    return std::strerror(code);
}

Kind kind_of_mode(unsigned mode) noexcept {
    if (S_ISREG(mode)) {
        return Kind::File;
    }
    if (S_ISDIR(mode)) {
        return Kind::Folder;
    }
    return Kind::Held;
}

namespace {

// The names that lead from `root` to `path`; none when `path` is not the root
// or below it.
fs::path normal(const fs::path& path) {
    fs::path result = path.lexically_normal();
    // "/home/léa/Drive/" and "/home/léa/Drive" are the same folder.
    if (!result.has_filename() && result.has_relative_path()) {
        result = result.parent_path();
    }
    return result;
}

std::optional<std::vector<std::string>> steps_below(const fs::path& root, const fs::path& path) {
    // Example: root "/h/Drive" and path "/h/Drive/a/b" give "a/b", so steps {"a","b"}. The root
    // itself gives ".", so no steps. "/h/Other" gives "../Other", which is refused at "..".
    const fs::path relative = normal(path).lexically_relative(normal(root));
    if (relative.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> steps;
    for (const auto& part : relative) {
        const std::string& name = part.native();
        if (name == "..") {
            return std::nullopt;
        }
        if (name.empty() || name == ".") {
            continue;
        }
        steps.push_back(name);
    }
    return steps;
}

AppError failure(bool creating, const fs::path& at, int code) {
    return AppError::other(fmt::format("{} de {} : {}", creating ? "création" : "lecture",
                                       at.string(), system_text(code)));
}

}  // namespace

std::optional<Item> examine(int folder_fd, const char* name) noexcept {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW reports a link as itself, so kind_of_mode gives Held rather than the
    // kind of its target.
    if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    // Non-files keep only their device; size, times and inode stay zero.
    Item item{kind_of_mode(st.st_mode), 0, 0, static_cast<std::uint64_t>(st.st_dev)};
    if (item.kind == Kind::File) {
        item.size = static_cast<std::uint64_t>(st.st_size);
        item.mtime = st.st_mtim.tv_sec;
        item.mtime_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        item.ctime = st.st_ctim.tv_sec;
        item.ctime_ns = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
        item.inode = static_cast<std::uint64_t>(st.st_ino);
    }
    return item;
}

Item Folder::look(const std::string& name) const {
    if (auto item = examine(fd_.get(), name.c_str())) {
        return *item;
    }
    // What cannot be examined is not ours to touch.
    return Item{(errno == ENOENT || errno == ENOTDIR) ? Kind::Missing : Kind::Held, 0, 0, 0};
}

Result<FolderReader> FolderReader::adopt(int fd, fs::path path) {
    if (fd < 0) {
        return fail(failure(false, path, errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close, which may overwrite it.
        const int code = errno;
        ::close(fd);
        return fail(failure(false, path, code));
    }
    // On success the DIR owns fd, and CloseDir's closedir closes it. The earlier fstat records the
    // device for device().
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int code = errno;
        ::close(fd);
        return fail(failure(false, path, code));
    }
    return FolderReader(dir, std::move(path), static_cast<std::uint64_t>(st.st_dev));
}

Result<FolderReader> FolderReader::open(const fs::path& path) {
    return adopt(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
}

Result<FolderReader> FolderReader::enter(const std::string& name) const {
    // O_NOFOLLOW makes a link at `name` fail instead of being entered. path_ / name becomes the
    // reader's path() and the path in its messages.
    return adopt(::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                 path_ / name);
}

Result<std::optional<std::string_view>> FolderReader::next() {
    while (true) {
        // readdir returns null both at the end and on error; clearing errno first is the only way
        // to tell them apart.
        errno = 0;
        const dirent* item = ::readdir(dir_.get());
        if (item == nullptr) {
            if (errno != 0) {
                return fail(failure(false, path_, errno));
            }
            return std::optional<std::string_view>{};
        }
        const std::string_view name(item->d_name);
        if (name != "." && name != "..") {
            return std::optional<std::string_view>(name);
        }
    }
}

Result<std::optional<Folder>> Folder::open(const fs::path& root, const fs::path& path,
                                           bool create_missing) {
    const auto steps = steps_below(root, path);
    if (!steps) {
        return fail(
            AppError::other(fmt::format("chemin hors du dossier local : {}", path.string())));
    }
    UniqueFd current(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) {
        return fail(failure(false, root, errno));
    }
    fs::path at = root;
    bool created = false;
    for (const std::string& name : *steps) {
        at /= name;
        // Reset at each step, so created() speaks only of the last component.
        created = false;
        for (int attempt = 0;; ++attempt) {
            const int fd = ::openat(current.get(), name.c_str(),
                                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                current = UniqueFd(fd);
                break;
            }
            const int code = errno;
            // Example: attempt 0 fails with ENOENT, mkdirat succeeds, and attempt 1 opens the new
            // folder. The bound of three attempts ends the loop if the folder keeps vanishing
            // between the mkdirat and the open.
            if (code == ENOENT && create_missing && attempt < 3) {
                if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
                    created = true;
                    continue;
                }
                if (errno == EEXIST) {
                    continue;  // made by someone else meanwhile: open that one
                }
                return fail(failure(true, at, errno));
            }
            // A link or a special file on the way gives none rather than an error; a regular file
            // there falls through to the failure below.
            if (code == ENOTDIR || code == ELOOP) {
                struct stat st {};
                if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    kind_of_mode(st.st_mode) == Kind::Held) {
                    return std::optional<Folder>{};
                }
            }
            return fail(failure(create_missing, at, code));
        }
    }
    return std::optional<Folder>(Folder(std::move(current), path, created));
}

Result<std::optional<Place>> place_of(const fs::path& root, const fs::path& path,
                                      bool create_missing) {
    const auto steps = steps_below(root, path);
    // No steps means `path` is the root itself, which has no holding folder inside the tree.
    if (!steps || steps->empty()) {
        return fail(
            AppError::other(fmt::format("chemin hors du dossier local : {}", path.string())));
    }
    // Example: root "/h/Drive" and path "/h/Drive/a/f.txt" open "/h/Drive/a" and keep the name
    // "f.txt".
    auto folder = Folder::open(root, path.parent_path(), create_missing);
    if (!folder) {
        return fail(folder.error());
    }
    if (!*folder) {
        return std::optional<Place>{};
    }
    return std::optional<Place>(Place{std::move(**folder), steps->back()});
}

}  // namespace vantorel::localfs
