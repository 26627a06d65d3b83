#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "sync/temporaries.hpp"

namespace vantorel::commands {

// Whether two local folder paths name the same folder by their components:
// repeated separators count as one, a trailing separator and "." components
// are ignored, letter case matters. Nothing on disk is looked at.
bool same_local_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The text after the last "/" of a drive path (the whole path without one).
std::string file_name_of(std::string_view drive_path);

// The file name of a drive path when it is safe to use as one item of a local
// folder: an empty name, "." or "..", or one holding a NUL byte would name the
// folder itself, its parent or nothing, and is refused with Other.
Result<std::string> local_file_name(std::string_view drive_path);

// The last component of a local path (a trailing "/" and "." components do not
// count), as UTF-8 with invalid bytes replaced; none when there is no such
// component or it is "..".
std::optional<std::string> upload_file_name(std::string_view local_path);

// `folder` without its trailing "/", then "/", then the name.
std::string join_drive_path(std::string_view folder, std::string_view name);

// The display text of a local path: bytes that are not UTF-8 as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// "rapport.pdf", then "rapport (1).pdf", "rapport (2).pdf"…: the n-th candidate
// name for a file that must not replace an existing one.
std::string numbered_name(std::string_view name, unsigned n);

// Downloads into `folder` under `name` without ever replacing an existing item:
// `fetch` writes a hidden temporary file beside the target (a name the sync
// ignores), which is then renamed, atomically and without replacing, to the
// first free numbered name. A failed fetch leaves no file behind. Answers the
// path written.
template <class Fetch>
Result<std::filesystem::path> download_without_replacing(const std::filesystem::path& folder,
                                                         const std::string& name, Fetch&& fetch);

// The implementation's pieces, shared by the template above.
std::filesystem::path temporary_download_path(const std::filesystem::path& folder);
// The user never saw the temporary name: a message that names it names the
// file asked for instead.
AppError name_the_target(const AppError& error, const std::filesystem::path& temporary,
                         const std::filesystem::path& target);
Result<std::filesystem::path> settle_download(const std::filesystem::path& temporary,
                                              const std::filesystem::path& folder,
                                              const std::string& name);

template <class Fetch>
Result<std::filesystem::path> download_without_replacing(const std::filesystem::path& folder,
                                                         const std::string& name, Fetch&& fetch) {
    const auto temporary = temporary_download_path(folder);
    // A pass that starts meanwhile would otherwise take the file for one a
    // killed program left behind.
    const sync::TemporaryInUse in_use(temporary);
    Status fetched = fetch(temporary);
    if (!fetched) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail(name_the_target(fetched.error(), temporary, folder / name));
    }
    return settle_download(temporary, folder, name);
}

}  // namespace vantorel::commands
