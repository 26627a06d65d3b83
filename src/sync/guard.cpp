#include "sync/guard.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace vantorel::sync {
namespace {

// Whether anything the record knows is still there, unchanged: then the root
// holds the record's files, whatever device number it now has (some file
// systems get a new one at each mount).
bool holds_known_items(const LocalEntries& local, const StoredEntries& stored) {
    for (const auto& [path, row] : stored) {
        const LocalEntry* item = local.find(path);
        if (item == nullptr || item->is_dir != row.is_dir()) {
            continue;
        }
        if (row.is_dir() || !local_changed(*item, row)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Status check_sides(const std::filesystem::path& sync_root, std::string_view zone,
                   const SideViews& views) {
    if (views.stored.empty() || (views.local.empty() && views.remote.empty())) {
        return {};
    }
    if (views.local.empty()) {
        return fail(AppError::other(fmt::format(
            "Dossier local vide : {}. Rien n'est supprimé sur le drive ; la synchronisation est "
            "en pause tant que son contenu n'est pas de retour.",
            sync_root.string())));
    }
    if (views.remote.empty()) {
        return fail(AppError::other(fmt::format(
            "{} : {}. Rien n'est supprimé sur cette machine ; la synchronisation est en pause "
            "tant que son contenu n'est pas de retour.",
            views.zone_missing ? "Zone introuvable sur le drive" : "Zone vide sur le drive",
            zone)));
    }
    if (views.recorded_device && views.device && *views.recorded_device != *views.device &&
        !holds_known_items(views.local, views.stored)) {
        return fail(AppError::other(fmt::format(
            "Dossier local sur un autre volume : {}. Rien n'est supprimé sur le drive ; la "
            "synchronisation est en pause tant que son volume n'est pas de retour.",
            sync_root.string())));
    }
    return {};
}

std::optional<std::string> device_of(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
}

}  // namespace vantorel::sync
