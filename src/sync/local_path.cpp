#include "sync/local_path.hpp"

#include <fmt/format.h>

namespace vantorel::sync {

Result<std::filesystem::path> local_path_for(const std::filesystem::path& sync_root,
                                             std::string_view zone, std::string_view drive_path) {
    if (!drive_path.starts_with(zone) ||
        (drive_path.size() > zone.size() && drive_path[zone.size()] != '/')) {
        return fail(
            AppError::protocol(fmt::format("chemin hors de « {} » : {}", zone, drive_path)));
    }
    std::filesystem::path local = sync_root;
    std::string_view rest = drive_path.substr(zone.size());
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty()) {
            continue;
        }
        // A NUL byte would cut the name short in every system call and so
        // name another file than the one the server meant.
        if (segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
            return fail(
                AppError::protocol(fmt::format("chemin distant invalide : {}", drive_path)));
        }
        local /= std::filesystem::path(std::string(segment));
    }
    return local;
}

}  // namespace vantorel::sync
