#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/scripted_http_server.hpp"

namespace vantorel::test {

// One response of a scripted PROPFIND answer.
struct DavItem {
    std::string href;  // as written in the answer
    bool is_dir = false;
    std::uint64_t size = 0;
    std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";  // 784111777; empty: none given
    std::string display{};  // written as the display name when not empty
    std::string etag{};     // written when not empty
};

// A 207 answer listing `items`, each with a 200 propstat.
ScriptedReply multistatus(const std::vector<DavItem>& items);

}  // namespace vantorel::test
