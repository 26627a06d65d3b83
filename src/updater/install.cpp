/*
 * Finds the running program's file and replaces a file so that its path names either the complete
 * old contents or the complete new ones. replace_file_atomically writes a hidden temporary file
 * beside the target, sets its mode, flushes and closes it, renames it over the target and then
 * flushes the folder. On every early return, Fd closes the descriptor and TempFile removes the
 * temporary file.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace vantorel::updater {
namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // release hands the descriptor over so that close can be called and its error checked; the
    // destructor then does nothing.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

AppError io_error(std::string_view what, const std::filesystem::path& path, int error) {
    return AppError::other(fmt::format("{} {} : {}", what, path.string(), std::strerror(error)));
}

// Removes the temporary file unless the rename took it.
struct TempFile {
    std::string path;
    bool keep = false;
    ~TempFile() {
        if (!keep && !path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

}  // namespace

Result<std::filesystem::path> installed_program_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fail(AppError::other(
            fmt::format("emplacement du programme introuvable : {}", ec.message())));
    }
    std::string text = path.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // For example, "/opt/app/prog (deleted)" becomes "/opt/app/prog".
    if (text.ends_with(kDeleted)) {
        text.resize(text.size() - kDeleted.size());
    }
    return std::filesystem::path(text);
}

Status replace_file_atomically(const std::filesystem::path& target,
                               std::span<const std::uint8_t> contents, unsigned new_file_mode) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    mode_t mode = static_cast<mode_t>(new_file_mode);
    struct stat existing {};
    // The existing target's permission bits, setuid and sticky included, win over new_file_mode.
    // Only a missing target (ENOENT) falls back to new_file_mode.
    if (::stat(target.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(io_error("lecture impossible de", target, errno));
    }

    // The temporary file sits in the target's folder so the rename stays within one filesystem.
    // For /opt/app/prog the template is /opt/app/.prog.XXXXXX, and mkostemp replaces the X's in
    // place in temp.path.
    TempFile temp{(folder / ("." + target.filename().string() + ".XXXXXX")).string()};
    Fd fd(::mkostemp(temp.path.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        int error = errno;
        // Cleared so that TempFile does not unlink the unfilled template name.
        temp.path.clear();
        return fail(io_error("écriture impossible dans", folder, error));
    }
    std::size_t written = 0;
    while (written < contents.size()) {
        ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(io_error("écriture impossible de", temp.path, errno));
        }
        written += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file with mode 0600, hence the fchmod. fsync puts the data on disk
    // before the rename can expose it.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
        return fail(io_error("écriture impossible de", temp.path, errno));
    }
    if (::close(fd.release()) != 0) {
        return fail(io_error("écriture impossible de", temp.path, errno));
    }
    if (::rename(temp.path.c_str(), target.c_str()) != 0) {
        return fail(io_error("remplacement impossible de", target, errno));
    }
    // From here the target already names the new file, so a failed folder flush is reported but
    // the replacement is not undone.
    temp.keep = true;
    // The rename itself only lasts once the folder's entry is on disk.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        return fail(io_error("synchronisation impossible de", folder, errno));
    }
    return {};
}

Status install_program(const std::filesystem::path& installed,
                       std::span<const std::uint8_t> package) {
    constexpr std::array<std::uint8_t, 4> kElf = {0x7f, 'E', 'L', 'F'};
    // A package shorter than four bytes, or one not starting with kElf, is refused before anything
    // on disk changes.
    if (package.size() < kElf.size() || !std::equal(kElf.begin(), kElf.end(), package.begin())) {
        return fail(AppError::other("paquet de mise à jour invalide : pas un programme"));
    }
    return replace_file_atomically(installed, package);
}

}  // namespace vantorel::updater
