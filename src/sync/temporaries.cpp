/*
 * Recognises the program's own temporary file names in the sync root and deletes those left behind
 * by an earlier process. A `TemporaryInUse` puts its normalised path into a process-wide registry
 * when built and takes one copy out when destroyed. `remove_leftovers` skips every path in that
 * registry while holding the registry's mutex for the whole sweep.
 */
#include "sync/temporaries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "localfs/localfs.hpp"
#include "log/log.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartSuffix = ".vantorel-part";
constexpr std::string_view kDownloadPrefix = ".vantorel-download-";
constexpr std::size_t kDownloadDigits = 16;

// The temporary files being written in this process, by normalised path.
struct InUse {
    std::mutex mutex;
    // A multiset, so two holders of the same path both count; the destructor erases just one
    // occurrence.
    std::multiset<std::string> paths;
};

InUse& in_use() {
    // A function-local static, built on first use; C++ makes that first initialisation
    // thread-safe.
    static InUse registry;
    return registry;
}

std::string key_of(const fs::path& path) {
    // Lexical only: "a/./b" and "a/b" share a key, but links are not resolved and relative and
    // absolute forms differ.
    return path.lexically_normal().native();
}

// Lowercase only, so an uppercase hexadecimal digit makes the name not ours.
bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool is_own_temporary(std::string_view name) noexcept {
    // The suffix alone is not enough: at least one character must come before it.
    if (name.size() > kPartSuffix.size() && name.ends_with(kPartSuffix)) {
        return true;
    }
    if (!name.starts_with(kDownloadPrefix) ||
        name.size() != kDownloadPrefix.size() + kDownloadDigits) {
        return false;
    }
    for (const char c : name.substr(kDownloadPrefix.size())) {
        if (!is_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

TemporaryInUse::TemporaryInUse(fs::path path) : path_(std::move(path)) {
    auto& registry = in_use();
    const std::lock_guard lock(registry.mutex);
    registry.paths.insert(key_of(path_));
}

TemporaryInUse::~TemporaryInUse() {
    auto& registry = in_use();
    const std::lock_guard lock(registry.mutex);
    if (const auto it = registry.paths.find(key_of(path_)); it != registry.paths.end()) {
        registry.paths.erase(it);
    }
}

void remove_leftovers(const fs::path& root, const std::vector<fs::path>& found) {
    auto& registry = in_use();
    // Held while removing, so that no transfer can start writing one of
    // these names between the check and the removal.
    const std::lock_guard lock(registry.mutex);
    for (const auto& path : found) {
        if (registry.paths.contains(key_of(path))) {
            continue;
        }
        auto place = localfs::place_of(root, path, false);
        if (!place || !*place || !is_own_temporary((*place)->name)) {
            continue;
        }
        const auto& [folder, name] = **place;
        // Only a regular file of ours is deleted, checked again just before unlinking.
        if (folder.look(name).kind != localfs::Kind::File) {
            continue;  // a link or a special file of that name is not ours
        }
        if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) {
            log::info(log::kSync, "fichier temporaire abandonné supprimé : {}", path.string());
        } else if (errno != ENOENT) {
            log::warn(log::kSync, "fichier temporaire abandonné non supprimé : {} ({})",
                      path.string(), localfs::system_text(errno));
        }
    }
}

}  // namespace vantorel::sync
