/*
 * Compares a fetched file with a local one byte for byte. Each side is opened without following
 * links or blocking, and both must be regular files. The fetched file is then read in 64 KiB
 * chunks, and the local file is read for the same count. One last byte of the local file tells
 * Same from StrictPrefix.
 */
#include "sync/compare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "sync/text.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;

class Reader {
  public:
    // `name` in the folder open as `at` (or the working folder for AT_FDCWD), shown as `path`.
    Reader(int at, const char* name, fs::path path)
        : path_(std::move(path)),
          fd_(::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {}
    ~Reader() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // None when the item cannot be opened as a regular file for a reason that
    // says it is not one (a link, a pipe, a folder); an error otherwise.
    Result<std::optional<std::uint64_t>> size() const {
        if (fd_ < 0) {
            // ELOOP is what O_NOFOLLOW gives on a symbolic link; both codes answer none, so the
            // item compares as Different instead of failing.
            if (errno_at_open_ == ELOOP || errno_at_open_ == ENXIO) {
                return std::optional<std::uint64_t>{};
            }
            return fail(failure(errno_at_open_));
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            return fail(failure(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            return std::optional<std::uint64_t>{};
        }
        return std::optional<std::uint64_t>{static_cast<std::uint64_t>(st.st_size)};
    }

    // Fills `buffer` as far as the file goes; the count read.
    Result<std::size_t> fill(char* buffer, std::size_t wanted) const {
        std::size_t got = 0;
        while (got < wanted) {
            const ssize_t n = ::read(fd_, buffer + got, wanted - got);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(failure(errno));
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

  private:
    AppError failure(int code) const {
        return AppError::other(
            fmt::format("lecture de {} : {}", utf8_lossy(path_.native()),
                        std::error_code(code, std::generic_category()).message()));
    }

    fs::path path_;
    int fd_;
    // This is initialised after fd_ because it is declared after it, so it holds the errno that
    // openat left; it is read only when fd_ < 0.
    int errno_at_open_ = errno;
};

Result<ContentRelation> compare(const Reader& a, const Reader& b) {
    auto size_a = a.size();
    if (!size_a) {
        return fail(size_a.error());
    }
    auto size_b = b.size();
    if (!size_b) {
        return fail(size_b.error());
    }
    // A fetched file longer than the local one can be neither Same nor a prefix: fetched 10 bytes
    // against local 8 gives Different.
    if (!*size_a || !*size_b || **size_a > **size_b) {
        return ContentRelation::Different;
    }
    constexpr std::size_t kChunk = 64 * 1024;
    std::array<char, kChunk> left{};
    std::array<char, kChunk> right{};
    while (true) {
        auto got = a.fill(left.data(), left.size());
        if (!got) {
            return fail(got.error());
        }
        if (*got == 0) {
            break;
        }
        // Asking the local file for only as many bytes as the fetched one gave keeps both read
        // positions equal; fewer bytes back means the local file ended first.
        auto other = b.fill(right.data(), *got);
        if (!other) {
            return fail(other.error());
        }
        if (*other != *got || std::memcmp(left.data(), right.data(), *got) != 0) {
            return ContentRelation::Different;
        }
    }
    // Everything fetched matched; what is left of the local file decides.
    char extra = 0;
    auto more = b.fill(&extra, 1);
    if (!more) {
        return fail(more.error());
    }
    // For example, fetched "abc" against local "abcd": every chunk matches, one more local byte is
    // read, so the answer is StrictPrefix.
    return *more == 0 ? ContentRelation::Same : ContentRelation::StrictPrefix;
}

}  // namespace

Result<ContentRelation> compare_contents(const fs::path& fetched, const fs::path& local) {
    // Each Reader is a temporary that closes its descriptor when the full call ends, after compare
    // has returned.
    return compare(Reader(AT_FDCWD, fetched.c_str(), fetched),
                   Reader(AT_FDCWD, local.c_str(), local));
}

Result<ContentRelation> compare_contents_in(int folder_fd, const fs::path& folder,
                                            const std::string& fetched, const std::string& local) {
    return compare(Reader(folder_fd, fetched.c_str(), folder / fetched),
                   Reader(folder_fd, local.c_str(), folder / local));
}

}  // namespace vantorel::sync
