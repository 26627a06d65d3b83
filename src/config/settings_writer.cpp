/*
 * Serializes Settings into indented JSON text and saves it by writing a temporary file in the
 * destination's folder, flushing it to disk and renaming it over the destination, so the file
 * holds either the old or the new contents. save creates the folder, builds the text with
 * to_json_text, follows a symbolic link to its target, then calls replace_file. A failure at any
 * step becomes an AppError of kind Other that carries the system's message text.
 */
#include "config/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/settings_detail.hpp"

// Writing settings.json: the JSON text and the file's replacement as a whole.
namespace vantorel::config {

namespace {

// Turns an errno value into the system's message text, which write_all and replace_file report in
// place of a bare number.
std::string errno_text(int code) {
    return std::system_category().message(code);
}

}  // namespace

// Keys keep their insertion order because the object is ordered_json. Unset optionals are written
// as JSON null rather than left out, so every key is present in the output.
Result<std::string> Settings::to_json_text() const {
    auto optional_text = [](const std::optional<std::string>& value) -> nlohmann::ordered_json {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["webdavUrl"] = webdav_url;
    root["appUrl"] = app_url;
    root["username"] = optional_text(username);
    root["org"] = optional_text(org);
    if (sync_root) {
        const std::string& native = sync_root->native();
        // Checked before assigning so the error names the path; dump would otherwise throw on the
        // invalid bytes with a generic message.
        if (!detail::valid_utf8(native)) {
            return fail(AppError::other(
                "sérialisation des réglages : path contains invalid UTF-8 characters"));
        }
        root["syncRoot"] = native;
    } else {
        root["syncRoot"] = nullptr;
    }
    root["syncZone"] = optional_text(sync_zone);
    root["deviceName"] = device_name;
    root["forcedWritable"] = forced_writable;
    root["forcedReadonly"] = forced_readonly;
    root["notifications"] = notifications;
    try {
        // Indents by two spaces. dump throws on invalid UTF-8 in any of the other strings, and the
        // handler below turns that into an error.
        return root.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(AppError::other(fmt::format("sérialisation des réglages : {}", e.what())));
    }
}

namespace {

// write may accept fewer bytes than asked, so the view is advanced by n until it is empty. EINTR
// is retried, and any other errno ends the loop with its message.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(AppError::other(errno_text(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Process id, a process-wide counter and a random value keep names distinct across processes and
// concurrent calls; the leading dot hides the file from plain listings.
std::string temporary_name() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return fmt::format(".settings.json.{}.{}.{:08x}.tmp", ::getpid(), counter.fetch_add(1),
                       random());
}

// Writes `bytes` to a fresh file beside `target`, flushed to disk, and renames it
// over `target`; a failure leaves `target` as it was. Returns the system's text.
std::optional<std::string> replace_file(const std::filesystem::path& target,
                                        std::string_view bytes) {
    struct stat existing {};
    // stat follows links; any stat failure, not only a missing file, counts as no existing file,
    // so no permission checks are made.
    bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists) {
        // Renaming would replace even a file the user made read-only, as writing
        // in place would not.
        if (::access(target.c_str(), W_OK) != 0) {
            return errno_text(errno);
        }
        // access can pass for a privileged user whatever the mode is, so the mode bits are checked
        // too: a file with mode 0444 gets EACCES here.
        if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            return errno_text(EACCES);
        }
    }
    auto folder = target.parent_path();
    // A bare file name has an empty parent, so the temporary file goes in ".". Staying in the same
    // folder keeps the rename on one filesystem.
    auto temporary = (folder.empty() ? std::filesystem::path(".") : folder) / temporary_name();
    // O_EXCL makes a name collision fail rather than reuse another file; the mode 0666 is reduced
    // by the umask.
    detail::FdCloser file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        return errno_text(errno);
    }
    // The argument is read from errno before unlink runs, so unlink cannot change the reported
    // code.
    auto discard = [&](int code) {
        ::unlink(temporary.c_str());
        return errno_text(code);
    };
    // Copies the old permission bits, setuid, setgid and sticky included, so the replacement keeps
    // the mode that the umask would otherwise change.
    if (exists && ::fchmod(file.fd, existing.st_mode & 07777) != 0) {
        return discard(errno);
    }
    // write_all already produced the message text, so only the temporary file is removed.
    if (auto written = write_all(file.fd, bytes); !written) {
        ::unlink(temporary.c_str());
        return written.error().text();
    }
    // Flushing before the rename keeps a crash from leaving the target renamed but empty.
    if (::fsync(file.fd) != 0) {
        return discard(errno);
    }
    // The descriptor is taken from FdCloser so it is not closed twice, and close errors are
    // reported here.
    int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) {
        return discard(errno);
    }
    // rename replaces target in one step; on failure the original stays in place and the temporary
    // file is removed.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return discard(errno);
    }
    // Makes the rename itself durable; a failure here no longer loses the file.
    detail::FdCloser dir{
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Failing to open or sync the folder is ignored, since the new contents are already in place.
    if (dir.fd >= 0) {
        ::fsync(dir.fd);
    }
    return std::nullopt;
}

}  // namespace

// create_directories does not fail when the folder already exists.
Status Settings::save(const std::filesystem::path& file) const {
    auto folder = file.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return fail(
                AppError::other(fmt::format("création de {} : {}", folder.string(), ec.message())));
        }
    }
    auto text = to_json_text();
    if (!text) {
        return fail(text.error());
    }
    // A link to the file elsewhere stays a link: its target is what is replaced.
    std::filesystem::path target = file;
    std::error_code ec;
    // Errors from is_symlink or canonical are not reported. A dangling link fails canonical, so
    // the link itself is replaced by a regular file.
    if (std::filesystem::is_symlink(file, ec)) {
        auto resolved = std::filesystem::canonical(file, ec);
        if (!ec) {
            target = resolved;
        }
    }
    if (auto failure = replace_file(target, *text)) {
        // The message names the path the caller passed, not the resolved target.
        return fail(AppError::other(fmt::format("écriture de {} : {}", file.string(), *failure)));
    }
    return {};
}

}  // namespace vantorel::config
