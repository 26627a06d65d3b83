#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "error/app_error.hpp"

namespace vantorel::sync {

// What happened to the items an event names.
enum class EventKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };
// For a Modify event, what changed.
enum class ModifyKind : std::uint8_t { Any, Data, Metadata, Name, Other };

struct FsEvent {
    EventKind kind = EventKind::Any;
    ModifyKind modify = ModifyKind::Any;  // meaningful for Modify only
    std::vector<std::filesystem::path> paths;
};

// A failure the watcher met while running (a new sub-folder it could not watch).
struct FsError {
    std::string message;
    std::vector<std::filesystem::path> paths;
};

using WatchResult = std::variant<FsEvent, FsError>;
using WatchHandler = std::function<void(const WatchResult&)>;

struct WatchOptions {
    // The most watches this watcher may hold, 0 for no cap of its own. inotify
    // watches are a budget per user shared with every other program; reaching
    // the cap counts exactly as reaching the system's limit.
    std::size_t max_watches = 0;
};

// A recursive watch of one folder through inotify: every folder below the
// root, at any depth, is watched, and folders that appear later (created or
// moved in) are added as they appear. The handler runs on the watcher's own
// thread, once per result. Destroying the watcher stops it and joins its
// thread; the handler must not destroy its own watcher.
//
// How inotify reports reach the handler:
//   created                          -> Create
//   deleted                          -> Remove
//   moved in or out, renamed         -> Modify / Name
//   written, closed after writing    -> Modify / Data
//   attributes changed               -> Modify / Metadata
//   queue overflow (events dropped)  -> Other
//   the root itself moved or deleted -> Modify / Name, and the folder that
//                                       then stands at its path (at once or
//                                       later) is watched in its place
//   a watched file system unmounted  -> Remove
class FolderWatcher {
  public:
    // Fails (Other, with the reason as its text) when the root cannot be
    // watched: missing, not a folder, or the system's limit of watches reached
    // while the tree was being added.
    static Result<std::unique_ptr<FolderWatcher>> start(const std::filesystem::path& root,
                                                        WatchHandler handler,
                                                        WatchOptions options = {});

    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    const std::filesystem::path& root() const;
    // Whether the folder now at the root's path is another one than the
    // folder watched, which no event tells (a volume mounted on it): the
    // watcher must then be started again.
    bool root_replaced() const;

    // Only `start` can build the inotify side that this takes.
    struct Impl;
    explicit FolderWatcher(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace vantorel::sync
