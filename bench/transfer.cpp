// Moves one file through the client, in either direction, and reports the byte count and how
// long it took. Run under /usr/bin/time -v, the process's peak resident memory shows whether
// the transfer streams: it must not grow with the file's size.
//
//   bench_transfer URL USER PASSWORD download DRIVE_PATH LOCAL_FILE
//   bench_transfer URL USER PASSWORD upload LOCAL_FILE DRIVE_PATH

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/pass_setup.hpp"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: %s URL USER PASSWORD download DRIVE_PATH LOCAL_FILE\n"
                     "       %s URL USER PASSWORD upload LOCAL_FILE DRIVE_PATH\n",
                     argv[0], argv[0]);
        return 2;
    }
    // the figures go to standard output alone
    vantorel::test::quiet_log();
    auto client = vantorel::test::client_from_arguments(argv);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message().c_str());
        return 1;
    }
    const std::string_view direction = argv[4];
    if (direction != "download" && direction != "upload") {
        std::fprintf(stderr, "unknown direction %s\n", argv[4]);
        return 2;
    }
    // one small request first so that the figure leaves out the connection's set-up
    (void)client->check();

    std::uint64_t bytes = 0;
    std::uint64_t callbacks = 0;
    const auto started = std::chrono::steady_clock::now();
    if (direction == "download") {
        auto received = client->download_to(
            argv[5], argv[6],
            [&callbacks](std::uint64_t, std::optional<std::uint64_t>) { ++callbacks; });
        if (!received) {
            std::fprintf(stderr, "%s\n", received.error().message().c_str());
            return 1;
        }
        bytes = *received;
    } else {
        auto sent = client->upload_from(argv[5], argv[6], [&](std::uint64_t done, std::uint64_t) {
            ++callbacks;
            bytes = done;
        });
        if (!sent) {
            std::fprintf(stderr, "%s\n", sent.error().message().c_str());
            return 1;
        }
        bytes = std::filesystem::file_size(argv[5]);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("bytes %llu\n", static_cast<unsigned long long>(bytes));
    std::printf("seconds %.4f\n", seconds);
    std::printf("callbacks %llu\n", static_cast<unsigned long long>(callbacks));
    return 0;
}
