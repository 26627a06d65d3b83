#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "sync/decisions.hpp"
#include "sync/pass.hpp"

namespace vantorel::sync {

// What the remote walk could not see.
struct RemoteGaps {
    // Folders whose listing failed or left an entry out: what the walk lacks
    // below them may be there all the same.
    std::vector<std::string> incomplete;
    // Each thing left out, as the sentence that says so.
    std::vector<std::string> notes;
};

// Lists the zone on the server, folder by folder; a zone the server does not
// have gives no entry and sets zone_missing. Once `local` holds the pass's
// local table (which must outlive the answer), a path it holds too is not
// kept again.
Result<RemoteEntries> walk_remote(const SyncContext& ctx, const std::shared_ptr<PathPool>& pool,
                                  bool& zone_missing, RemoteGaps& gaps,
                                  const std::atomic<const LocalEntries*>* local = nullptr);

// A local item the walk could not examine, or a folder it could not list.
struct Unreadable {
    std::string key;
    std::string reason;  // the system's text
};

// A folder on another file system than the folder that holds it.
struct MountPoint {
    std::string key;
    std::string device;  // as the record keeps it
};

// What the local walk meets besides the items it records.
struct WalkFindings {
    // Keys of links, pipes, sockets and devices: present, not synchronised.
    std::vector<std::string> held;
    // Present too, and not synchronised either, until they can be read.
    std::vector<Unreadable> unreadable;
    std::vector<MountPoint> mounts;
    // The program's own temporary files, left behind or being written.
    std::vector<std::filesystem::path> temporaries;
    // Items whose name is not UTF-8, left out: said by the pass once it has
    // the server's side too, where it would have met them.
    std::vector<std::filesystem::path> unnamed;
};

// Reads only the local folder, so that it can run while the server's listings
// are awaited; `pool` must not be shared with that walk.
Result<LocalEntries> walk_local(const SyncContext& ctx, const std::shared_ptr<PathPool>& pool,
                                WalkFindings& findings);

}  // namespace vantorel::sync
