// Sends the same small GET many times, either through copies of one client (which share its
// connection pool) or through a client built anew for each request (a new pool, so a new
// connection each time), and reports how long the requests took in all.
//
//   bench_requests URL USER PASSWORD DRIVE_PATH COUNT shared|fresh

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "log/log.hpp"
#include "webdav/client.hpp"

using vantorel::webdav::WebDavClient;

namespace {

bool fetch(const WebDavClient& client, const char* path) {
    auto response = client.get(path);
    if (!response) {
        std::fprintf(stderr, "%s\n", response.error().message().c_str());
        return false;
    }
    // reading the body to its end lets the connection go back to the pool
    auto body = response->read_all();
    if (!body) {
        std::fprintf(stderr, "%s\n", body.error().message().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s URL USER PASSWORD DRIVE_PATH COUNT shared|fresh\n",
                     argv[0]);
        return 2;
    }
    (void)vantorel::log::init({.to_stdout = false, .file = std::nullopt});
    const long count = std::strtol(argv[5], nullptr, 10);
    const std::string_view mode = argv[6];
    if (count <= 0 || (mode != "shared" && mode != "fresh")) {
        std::fprintf(stderr, "bad COUNT or mode\n");
        return 2;
    }
    auto client = WebDavClient::create(argv[1], argv[2], argv[3]);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message().c_str());
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (mode == "shared") {
            const WebDavClient copy = *client;
            if (!fetch(copy, argv[4])) {
                return 1;
            }
        } else {
            auto own = WebDavClient::create(argv[1], argv[2], argv[3]);
            if (!own || !fetch(*own, argv[4])) {
                return 1;
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("requests %ld\n", count);
    std::printf("seconds %.4f\n", seconds);
    return 0;
}
