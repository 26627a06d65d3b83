#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "sync/decisions.hpp"
#include "sync/pass.hpp"

namespace vantorel::sync {

// Lists the zone on the server, folder by folder; a zone the server does not
// have gives no entry and sets zone_missing.
Result<RemoteEntries> walk_remote(const SyncContext& ctx, const std::shared_ptr<PathPool>& pool,
                                  bool& zone_missing);

// What the local walk meets besides the items it records.
struct WalkFindings {
    // Keys of links, pipes, sockets and devices: present, not synchronised.
    std::vector<std::string> held;
    // The program's own temporary files, left behind or being written.
    std::vector<std::filesystem::path> temporaries;
};

// A path the server listed too keeps the server's bytes.
Result<LocalEntries> walk_local(const SyncContext& ctx, const RemoteEntries& remote,
                                const std::shared_ptr<PathPool>& pool, WalkFindings& findings);

}  // namespace vantorel::sync
