// Lists one folder of a WebDAV server with a depth-1 PROPFIND and reports how many entries
// came back, how long it took and the process's peak resident memory before and after, so
// that a large listing can be checked for not holding its answer more than once.
//
//   bench_propfind_listing URL USER PASSWORD PATH

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "webdav/client.hpp"

namespace {

long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s URL USER PASSWORD PATH\n", argv[0]);
        return 2;
    }
    auto client = vantorel::webdav::WebDavClient::create(argv[1], argv[2], argv[3]);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message().c_str());
        return 1;
    }
    // a first small request so that the figures below leave out the client's own set-up
    (void)client->check();
    const long before = peak_kib();
    const auto started = std::chrono::steady_clock::now();
    auto entries = client->propfind(argv[4], 1);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!entries) {
        std::fprintf(stderr, "%s\n", entries.error().message().c_str());
        return 1;
    }
    std::size_t text_bytes = 0;
    for (const auto& entry : *entries) {
        text_bytes += entry.path.size() + entry.name.size();
    }
    std::printf("entries: %zu\n", entries->size());
    std::printf("seconds: %.3f\n", seconds);
    std::printf("entry text bytes: %zu\n", text_bytes);
    std::printf("peak RSS before listing (KiB): %ld\n", before);
    std::printf("peak RSS after listing (KiB): %ld\n", peak_kib());
    return 0;
}
