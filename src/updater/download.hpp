#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appconfig/app_config.hpp"
#include "error/app_error.hpp"

namespace vantorel::updater {

struct TransferOptions {
    // Plain http is refused unless this is set (local test servers only).
    bool allow_insecure_transport = false;
    std::string user_agent = appconfig::user_agent(appconfig::kVersion);
    // A certificate authority file trusted instead of the system's (test builds).
    std::string ca_file;
    // A body larger than this is abandoned rather than filling memory.
    std::size_t max_bytes = std::size_t{512} << 20;
    long connect_timeout_seconds = 30;
    // Abandon a transfer that stays below 1 byte/s for this long.
    long stall_timeout_seconds = 60;
};

// Called on the downloading thread, in this order: started once (with the
// announced length, when the server gives one), progress for each chunk
// received, finished once the whole body is in.
struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t>)> started;
    std::function<void(std::size_t)> progress;
    std::function<void()> finished;
};

// GET `url`, following up to five redirects; a status outside 2xx is an Http
// error and no event fires for its body.
Result<std::vector<std::uint8_t>> download(const std::string& url, const TransferOptions& options,
                                           const DownloadEvents& events = {});

// Like download, with the status kept: the endpoint answers 204 for "nothing new".
struct FetchResult {
    long status = 0;
    std::string body;
};
Result<FetchResult> fetch(const std::string& url, const TransferOptions& options);

}  // namespace vantorel::updater
