/*
 * Maps between drive paths and local file names, and holds the non-template half of downloading
 * without replacing. components splits a path on "/" and drops empty and "." parts; it serves both
 * the folder comparison and an upload's name. utf8_lossy makes byte names displayable. A download
 * gets a random hidden temporary name inside the target folder. settle_download then tries
 * numbered names in turn: it reuses an identical existing file, or moves the temporary onto the
 * first free name without replacing anything. name_the_target rewrites errors that quote the
 * temporary path.
 */
#include "commands/local_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "sync/compare.hpp"

namespace vantorel::commands {

namespace {

// The loop runs while start <= size so that the part after the last slash is taken too. "a//b/./"
// splits into "a", "", "b", ".", "" and keeps "a" and "b"; ".." is kept as a part.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            slash = text.size();
        }
        const auto part = text.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    return parts;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

}  // namespace

bool same_local_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::string& ta = a.native();
    const std::string& tb = b.native();
    // A relative and an absolute path never match, even with the same components: "/a" and "a"
    // differ.
    const bool abs_a = !ta.empty() && ta.front() == '/';
    const bool abs_b = !tb.empty() && tb.front() == '/';
    return abs_a == abs_b && components(ta) == components(tb);
}

std::string file_name_of(std::string_view drive_path) {
    const auto slash = drive_path.rfind('/');
    if (slash == std::string_view::npos) {
        return std::string(drive_path);
    }
    return std::string(drive_path.substr(slash + 1));
}

Result<std::string> local_file_name(std::string_view drive_path) {
    auto name = file_name_of(drive_path);
    // Example: "/Zone/dir/" gives the empty name after its last slash and is refused.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
        return fail(AppError::other(fmt::format(
            "Nom de fichier inutilisable : « {} » ne désigne pas un fichier.", drive_path)));
    }
    return name;
}

std::optional<std::string> upload_file_name(std::string_view local_path) {
    const auto parts = components(local_path);
    // For "" or "/" there are no parts at all.
    if (parts.empty() || parts.back() == "..") {
        return std::nullopt;
    }
    return utf8_lossy(parts.back());
}

std::string join_drive_path(std::string_view folder, std::string_view name) {
    // Every trailing slash is removed, not just one: "/Z//" with "a" gives "/Z/a", and "/" with
    // "a" gives "/a".
    while (!folder.empty() && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    return fmt::format("{}/{}", folder, name);
}

std::string display_path(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0) {
        return std::string(name);
    }
    // The extension is what follows the last dot, unless that dot opens the
    // name (".bashrc" has none): "rapport.pdf" -> "rapport (1).pdf".
    const auto dot = name.rfind('.');
    // Only the last dot counts: "archive.tar.gz" with n = 1 gives "archive.tar (1).gz", and
    // "notes" gives "notes (1)".
    if (dot == std::string_view::npos || dot == 0) {
        return fmt::format("{} ({})", name, n);
    }
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

std::filesystem::path temporary_download_path(const std::filesystem::path& folder) {
    std::array<unsigned char, 8> bytes{};
    // Any result other than the full 8 bytes, whether an error or a short read, counts as a
    // failure and triggers the fallback.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        // Still unique enough within one process for the short life of the file.
        const auto fallback = static_cast<unsigned long>(::getpid()) ^
                              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&bytes));
        std::memcpy(bytes.data(), &fallback, sizeof fallback);
    }
    std::string suffix;
    for (const unsigned char b : bytes) {
        // The 8 bytes become 16 lower-case hex digits.
        suffix += fmt::format("{:02x}", b);
    }
    // The sync pass and the watcher never look at names of the program's own prefix.
    return folder / fmt::format(".vantorel-download-{}", suffix);
}

AppError name_the_target(const AppError& error, const std::filesystem::path& temporary,
                         const std::filesystem::path& target) {
    // Other errors are the only ones rewritten here; every other kind is returned unchanged.
    if (error.kind() != error::ErrorKind::Other) {
        return error;
    }
    std::string text = error.text();
    const std::string from = display_path(temporary);
    const std::string to = display_path(target);
    // The search resumes after the inserted text, so a target whose text contains the temporary's
    // text is not rewritten a second time.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return AppError::other(std::move(text));
}

Result<std::filesystem::path> settle_download(const std::filesystem::path& temporary,
                                              const std::filesystem::path& folder,
                                              const std::string& name) {
    // Up to 10000 candidates are tried: n = 0 is the name itself, then "(1)" to "(9999)".
    for (unsigned n = 0; n < 10000; ++n) {
        const auto target = folder / numbered_name(name, n);
        std::error_code ec;
        // symlink_status does not follow a symbolic link, so a link at the name counts as occupied
        // and is skipped rather than compared. A failed look-up gives a type other than not_found,
        // and that candidate is skipped too.
        const auto type = std::filesystem::symlink_status(target, ec).type();
        if (type == std::filesystem::file_type::regular) {
            // The file asked for is already there under this name: that is
            // the answer, and no second copy appears for the sync to send.
            auto relation = sync::compare_contents(temporary, target);
            // If the comparison fails or the contents differ, the type is still regular, so the
            // check below moves on to the next name.
            if (relation && *relation == sync::ContentRelation::Same) {
                std::filesystem::remove(temporary, ec);
                return target;
            }
        }
        if (type != std::filesystem::file_type::not_found) {
            continue;
        }
        // Atomic and never replacing: a file that appeared since the look-up
        // above makes this candidate fail with EEXIST and the next one is tried.
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
            0) {
            return target;
        }
        int error = errno;
        // EINVAL or ENOSYS means the file system or kernel does not support the no-replace flag.
        if (error == EINVAL || error == ENOSYS) {
            // File systems without the no-replace flag: a hard link fails the
            // same way on an existing name.
            if (::link(temporary.c_str(), target.c_str()) == 0) {
                ::unlink(temporary.c_str());
                return target;
            }
            // The link's error replaces the rename's, so an EEXIST from link also moves on to the
            // next name.
            error = errno;
        }
        if (error == EEXIST) {
            continue;
        }
        // Any other error stops the attempt and removes the temporary, so no hidden file stays
        // behind.
        std::filesystem::remove(temporary, ec);
        return fail(AppError::other(
            fmt::format("écriture de {} : {}", display_path(target), std::strerror(error))));
    }
    // Every candidate name was taken.
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    return fail(AppError::other(
        fmt::format("écriture de {} : aucun nom libre", display_path(folder / name))));
}

}  // namespace vantorel::commands
