#include "sync/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"

namespace vantorel::sync {

namespace fs = std::filesystem;

namespace {

// Owns one file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int fd_ = -1;
};

std::string errno_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

constexpr std::string_view kLimitText =
    "limite des surveillances inotify atteinte (fs.inotify.max_user_watches)";

bool is_below(const fs::path& item, const fs::path& folder) {
    const auto& a = item.native();
    const auto& b = folder.native();
    return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

}  // namespace

struct FolderWatcher::Impl {
    fs::path root;
    WatchHandler handler;
    UniqueFd inotify;
    UniqueFd wake;
    std::size_t max_watches = 0;
    int root_wd = -1;
    // While no folder stands at the root's path: a watch on the folder above
    // it, to watch the root again as soon as one appears there.
    int parent_wd = -1;
    // The folder watched as the root (st_dev, st_ino), read by other threads.
    std::atomic<std::uint64_t> root_device{0};
    std::atomic<std::uint64_t> root_inode{0};
    std::unordered_map<int, fs::path> folders;  // watch descriptor -> folder
    bool limit_reported = false;

    void deliver(WatchResult result) {
        try {
            handler(result);
        } catch (...) {
            // The handler is documented never to throw; one that does must not
            // end the watching thread.
        }
    }

    void event(EventKind kind, ModifyKind modify, fs::path path) {
        deliver(FsEvent{kind, modify, {std::move(path)}});
    }

    // Adds a watch on one folder. Answers the watch descriptor, -1 for a folder
    // to pass over (gone, replaced, unreadable), or the errno of a failure that
    // means the tree cannot be watched in full.
    std::expected<int, int> add_one(const fs::path& folder, bool is_root) {
        const std::uint32_t mask = is_root ? kFolderMask : (kFolderMask | IN_DONT_FOLLOW);
        const int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), mask);
        if (wd >= 0) {
            if (max_watches != 0 && folders.size() >= max_watches && !folders.contains(wd)) {
                ::inotify_rm_watch(inotify.get(), wd);
                return std::unexpected(ENOSPC);
            }
            return wd;
        }
        const int error = errno;
        if (!is_root && (error == ENOENT || error == ENOTDIR || error == EACCES)) {
            return -1;
        }
        return std::unexpected(error);
    }

    // Watches `top` and every folder below it. The items found inside are
    // added to `found` when given: in a folder that appeared while watching
    // they may have been created before its watch existed.
    std::expected<void, int> add_tree(const fs::path& top, bool is_root,
                                      std::vector<fs::path>* found) {
        std::vector<fs::path> pending{top};
        bool first = true;
        while (!pending.empty()) {
            fs::path folder = std::move(pending.back());
            pending.pop_back();
            const bool at_root = is_root && first;
            first = false;
            auto wd = add_one(folder, at_root);
            if (!wd) {
                return std::unexpected(wd.error());
            }
            if (*wd < 0) {
                continue;
            }
            if (at_root) {
                root_wd = *wd;
                struct stat st {};
                if (::stat(folder.c_str(), &st) == 0) {
                    root_device = static_cast<std::uint64_t>(st.st_dev);
                    root_inode = static_cast<std::uint64_t>(st.st_ino);
                }
            }
            auto [slot, inserted] = folders.try_emplace(*wd, folder);
            if (!inserted) {
                // The same folder reached twice (a bind mount below itself):
                // keep its first place and do not walk it again.
                if (slot->second != folder) {
                    continue;
                }
            }
            std::error_code ec;
            fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const auto& entry = *it;
                std::error_code type_ec;
                const bool is_dir =
                    entry.symlink_status(type_ec).type() == fs::file_type::directory;
                if (found != nullptr) {
                    found->push_back(entry.path());
                }
                if (is_dir) {
                    pending.push_back(entry.path());
                }
            }
        }
        return {};
    }

    // A folder that appeared while watching (created, moved in): it is watched
    // before its own event is delivered, so that whoever reacts to the event
    // finds it watched, and each item already inside is announced as created.
    void arrived(const fs::path& folder, EventKind kind, ModifyKind modify) {
        std::vector<fs::path> found;
        auto added = add_tree(folder, false, &found);
        event(kind, modify, folder);
        for (auto& item : found) {
            event(EventKind::Create, ModifyKind::Any, std::move(item));
        }
        if (!added) {
            report_incomplete(folder, added.error());
        }
    }

    void report_incomplete(const fs::path& folder, int error) {
        const std::string reason = error == ENOSPC ? std::string(kLimitText) : errno_text(error);
        if (!limit_reported) {
            limit_reported = true;
            log::warn(log::kWatcher, "surveillance incomplète de {} : {} — repli sur le sondage",
                      root.string(), reason);
        }
        deliver(FsError{reason, {folder}});
    }

    void forget_tree(const fs::path& folder) {
        for (auto it = folders.begin(); it != folders.end();) {
            if (it->first != root_wd && (it->second == folder || is_below(it->second, folder))) {
                ::inotify_rm_watch(inotify.get(), it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The folder watched as the root went (deleted, moved away, its volume
    // unmounted): whatever now stands at the path is watched in its place.
    void lost_root() {
        for (const auto& [wd, folder] : folders) {
            ::inotify_rm_watch(inotify.get(), wd);
        }
        folders.clear();
        root_wd = -1;
        root_device = 0;
        root_inode = 0;
        watch_root_again();
    }

    void watch_root_again() {
        std::vector<fs::path> found;
        auto added = add_tree(root, true, &found);
        if (added) {
            if (parent_wd >= 0) {
                ::inotify_rm_watch(inotify.get(), parent_wd);
                parent_wd = -1;
            }
            log::info(log::kWatcher, "dossier local de nouveau surveillé : {}", root.string());
            // What the new folder holds is new to whoever watches it.
            event(EventKind::Modify, ModifyKind::Name, root);
            for (auto& item : found) {
                event(EventKind::Create, ModifyKind::Any, std::move(item));
            }
            return;
        }
        for (const auto& [wd, folder] : folders) {
            ::inotify_rm_watch(inotify.get(), wd);
        }
        folders.clear();
        root_wd = -1;
        if (added.error() != ENOENT && added.error() != ENOTDIR) {
            report_incomplete(root, added.error());
            return;
        }
        if (parent_wd < 0) {
            parent_wd = ::inotify_add_watch(inotify.get(), root.parent_path().c_str(),
                                            IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
            if (parent_wd < 0) {
                report_incomplete(root, errno);
                return;
            }
            // Made between the failed watch and this one: no event will tell.
            std::error_code ec;
            if (fs::is_directory(root, ec)) {
                watch_root_again();
            }
        }
    }

    void handle(const inotify_event& ev) {
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
            // Folders created while events were being dropped are not watched
            // yet; adding the tree again picks them up (known ones keep theirs).
            auto added = add_tree(root, true, nullptr);
            event(EventKind::Other, ModifyKind::Any, root);
            if (!added) {
                report_incomplete(root, added.error());
            }
            return;
        }
        if (ev.wd == parent_wd && parent_wd >= 0) {
            if ((ev.mask & IN_IGNORED) != 0) {
                parent_wd = -1;
            } else if (ev.len > 0 && root.filename() == ev.name) {
                watch_root_again();
            }
            return;
        }
        auto found = folders.find(ev.wd);
        if (found == folders.end()) {
            return;
        }
        const fs::path folder = found->second;
        if ((ev.mask & IN_IGNORED) != 0) {
            folders.erase(found);
            if (ev.wd == root_wd) {
                lost_root();
            }
            return;
        }
        if ((ev.mask & IN_UNMOUNT) != 0) {
            event(EventKind::Remove, ModifyKind::Any, folder);
            return;
        }
        if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            // For a sub-folder its parent has already reported the change.
            if (ev.wd == root_wd) {
                event(EventKind::Modify, ModifyKind::Name, folder);
                lost_root();
            }
            return;
        }
        const fs::path path = ev.len > 0 ? folder / ev.name : folder;
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;
        if ((ev.mask & IN_CREATE) != 0) {
            if (is_dir) {
                arrived(path, EventKind::Create, ModifyKind::Any);
            } else {
                event(EventKind::Create, ModifyKind::Any, path);
            }
        }
        if ((ev.mask & IN_DELETE) != 0) {
            event(EventKind::Remove, ModifyKind::Any, path);
        }
        if ((ev.mask & IN_MOVED_FROM) != 0) {
            // inotify keeps watching a folder wherever it goes; below the root
            // it is watched again under its new name, elsewhere not at all.
            if (is_dir) {
                forget_tree(path);
            }
            event(EventKind::Modify, ModifyKind::Name, path);
        }
        if ((ev.mask & IN_MOVED_TO) != 0) {
            if (is_dir) {
                arrived(path, EventKind::Modify, ModifyKind::Name);
            } else {
                event(EventKind::Modify, ModifyKind::Name, path);
            }
        }
        if ((ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
            event(EventKind::Modify, ModifyKind::Data, path);
        }
        if ((ev.mask & IN_ATTRIB) != 0) {
            event(EventKind::Modify, ModifyKind::Metadata, path);
        }
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            for (;;) {
                const ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                std::size_t offset = 0;
                while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(got)) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
                    handle(*ev);
                    offset += sizeof(inotify_event) + ev->len;
                }
            }
        }
    }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    thread_ = std::thread([impl = impl_.get()] {
        try {
            impl->run();
        } catch (...) {
            // Out of memory while building a path: the watching ends, the
            // scheduler's period still drives passes.
        }
    });
}

FolderWatcher::~FolderWatcher() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(impl_->wake.get(), &one, sizeof one);
        thread_.join();
    }
}

const fs::path& FolderWatcher::root() const {
    return impl_->root;
}

bool FolderWatcher::root_replaced() const {
    struct stat st {};
    if (::stat(impl_->root.c_str(), &st) != 0 || impl_->root_inode == 0) {
        return false;  // nothing there, or being watched again: nothing to restart on
    }
    return static_cast<std::uint64_t>(st.st_dev) != impl_->root_device ||
           static_cast<std::uint64_t>(st.st_ino) != impl_->root_inode;
}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(const fs::path& root,
                                                            WatchHandler handler,
                                                            WatchOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->max_watches = options.max_watches;
    impl->root = root;
    impl->handler = std::move(handler);
    impl->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify.valid()) {
        return fail(AppError::other(fmt::format("inotify : {}", errno_text(errno))));
    }
    impl->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!impl->wake.valid()) {
        return fail(AppError::other(fmt::format("eventfd : {}", errno_text(errno))));
    }
    auto added = impl->add_tree(root, true, nullptr);
    if (!added) {
        // A tree too large for the system's limit is not watched at all: a
        // partial watch would miss changes without anyone knowing.
        return fail(AppError::other(added.error() == ENOSPC ? std::string(kLimitText)
                                                            : errno_text(added.error())));
    }
    return std::make_unique<FolderWatcher>(std::move(impl));
}

}  // namespace vantorel::sync
