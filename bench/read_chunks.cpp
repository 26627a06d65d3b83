// Reads a file from start to end in reads of a given size and reports how long it took: the
// cost of the client's upload reads (4096 bytes each) beside those of curl (64 KiB each).
//
//   bench_read_chunks FILE CHUNK_BYTES

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE CHUNK_BYTES\n", argv[0]);
        return 2;
    }
    const long chunk = std::strtol(argv[2], nullptr, 10);
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || chunk <= 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<char> buffer(static_cast<std::size_t>(chunk));
    unsigned long long total = 0;
    unsigned long long reads = 0;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            std::perror(argv[1]);
            return 1;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<unsigned long long>(n);
        ++reads;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(fd);
    std::printf("seconds %.4f\nbytes %llu\nreads %llu\n", seconds, total, reads);
    return 0;
}
