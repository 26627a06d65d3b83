#include <system_error>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/run.hpp"
#include "commands/commands.hpp"
#include "commands/drive_path.hpp"
#include "commands/listing.hpp"
#include "commands/local_files.hpp"
#include "log/log.hpp"
#include "sync/local_path.hpp"
#include "text/text.hpp"
#include "webdav/client.hpp"

namespace vantorel::commands {

std::filesystem::path preview_folder(const platform::AppDirs& dirs) {
    return dirs.cache / "apercu";
}

void empty_preview_folder(const app::AppHandle& app) {
    // Before the folder goes: a fetch that ends after this sees it and drops
    // its copy; one that ended before has its copy removed below.
    app.state->previews_emptied().fetch_add(1);
    if (app.dirs.cache.empty()) {
        return;
    }
    // The folder goes with what is in it; a link inside is removed, never
    // followed. open_file makes it again when it needs it.
    std::error_code ec;
    std::filesystem::remove_all(preview_folder(app.dirs), ec);
    if (ec) {
        log::warn(log::kCommands, "aperçus non effacés dans {} : {}",
                  display_path(preview_folder(app.dirs)), ec.message());
    }
}

namespace fs = std::filesystem;

namespace {

void no_progress(std::uint64_t, std::optional<std::uint64_t>) {}
void no_observer(std::uint64_t, std::uint64_t) {}

// The synced local copy of a drive path: the file under the sync root that
// corresponds to it, when the path lies in the zone and that file exists.
std::optional<fs::path> synced_copy(const config::Settings& settings, const std::string& path) {
    if (!settings.sync_root || !settings.sync_zone) {
        return std::nullopt;
    }
    auto local = sync::local_path_for(*settings.sync_root, *settings.sync_zone, path);
    if (!local) {
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*local, ec)) {
        return std::nullopt;
    }
    return *local;
}

}  // namespace

Result<Json> list_zones(const Context& ctx) {
    auto client = ctx.app.state->client();
    if (!client) {
        return fail(client.error());
    }
    auto settings = ctx.app.state->settings();
    if (!settings) {
        return fail(settings.error());
    }
    auto entries = client->propfind("/", 1);
    if (!entries) {
        return fail(entries.error());
    }
    Json zones = Json::array();
    for (const auto& entry : *entries) {
        if (!entry.is_dir) {
            continue;
        }
        // Any failure of OPTIONS (a refusal, an unreachable server) only means
        // that the server said nothing about the rights.
        auto allow = client->options(webdav::folder_path(entry.path));
        std::optional<std::string> allow_text = allow ? *allow : std::nullopt;
        const Zone zone =
            make_zone(entry, allow_text, settings->forced_writable, settings->forced_readonly);
        log::info(log::kCommands, "zone {} — Allow: {}", zone.path,
                  zone.allow ? *zone.allow : std::string("(aucun en-tête)"));
        zones.push_back(zone.to_json());
    }
    return zones;
}

Result<Json> list_dir(const Context& ctx, const std::string& path) {
    if (auto checked = check_folder_path(path, path); !checked) {
        return fail(checked.error());
    }
    auto client = ctx.app.state->client();
    if (!client) {
        return fail(client.error());
    }
    auto entries = client->propfind(path, 1);
    if (!entries) {
        return fail(entries.error());
    }
    auto kept = drop_duplicate_paths(std::move(*entries));
    if (kept.dropped > 0) {
        log::warn(log::kCommands,
                  "{} : {} entrées en double renvoyées par le serveur (même chemin) — ignorées",
                  path, kept.dropped);
    }
    sort_for_display(kept.entries);
    Json listing = Json::array();
    for (const auto& entry : kept.entries) {
        listing.push_back(listing_entry_json(entry));
    }
    return listing;
}

Result<Json> open_file(const Context& ctx, const std::string& path) {
    if (auto checked = check_drive_path(path, path); !checked) {
        return fail(checked.error());
    }
    // Read before the client: an account that goes while its file is fetched
    // empties the previews after its client is gone, so the count moves.
    const std::uint64_t previews = ctx.app.state->previews_emptied().load();
    auto client = ctx.app.state->client();
    if (!client) {
        return fail(client.error());
    }
    const std::string name = file_name_of(path);
    auto settings = ctx.app.state->settings();
    if (!settings) {
        return fail(settings.error());
    }
    fs::path target;
    if (auto local = synced_copy(*settings, path)) {
        target = *local;
    } else {
        auto safe_name = local_file_name(path);
        if (!safe_name) {
            return fail(safe_name.error());
        }
        if (ctx.app.dirs.cache.empty()) {
            return fail(AppError::other("dossier de cache introuvable : aucun dossier de cache"));
        }
        target = preview_folder(ctx.app.dirs) / *safe_name;
        auto fetched = client->download_to(path, target, no_progress);
        if (ctx.app.state->previews_emptied().load() != previews) {
            // The account signed out or another took over meanwhile: its file,
            // or what a cut answer left of it, stays on no disk and opens in no
            // application.
            std::error_code ec;
            fs::remove(target, ec);
            return fail(AppError::not_connected());
        }
        if (!fetched) {
            return fail(fetched.error());
        }
    }
    if (!ctx.app.opener) {
        return fail(AppError::other(fmt::format(
            "Aucune application n'a pu ouvrir « {} » : aucun gestionnaire disponible", name)));
    }
    if (auto opened = ctx.app.opener->open_path(target); !opened) {
        return fail(AppError::other(fmt::format("Aucune application n'a pu ouvrir « {} » : {}",
                                                name, opened.error().message())));
    }
    return Json(display_path(target));
}

Result<Json> download_file(const Context& ctx, const std::string& path) {
    if (auto checked = check_drive_path(path, path); !checked) {
        return fail(checked.error());
    }
    auto client = ctx.app.state->client();
    if (!client) {
        return fail(client.error());
    }
    auto settings = ctx.app.state->settings();
    if (!settings) {
        return fail(settings.error());
    }
    fs::path folder;
    if (settings->sync_root) {
        folder = *settings->sync_root;
    } else if (!ctx.app.dirs.downloads.empty()) {
        folder = ctx.app.dirs.downloads;
    } else {
        return fail(AppError::other(
            "dossier de téléchargement introuvable : aucun dossier de téléchargement"));
    }
    auto name = local_file_name(path);
    if (!name) {
        return fail(name.error());
    }
    auto saved = download_without_replacing(folder, *name, [&](const fs::path& temporary) {
        auto written = client->download_to(path, temporary, no_progress);
        return written ? Status{} : Status(fail(written.error()));
    });
    if (!saved) {
        return fail(saved.error());
    }
    return Json(display_path(*saved));
}

Result<Json> upload_file(const Context& ctx, const std::string& folder,
                         const std::string& local_path) {
    const auto name = upload_file_name(local_path);
    if (!name) {
        return fail(AppError::other(
            fmt::format("Chemin de fichier invalide : {}", text::shortened(local_path))));
    }
    // The folder as sent is named when it is at fault, the whole path when
    // the local file's name is.
    if (auto checked = check_folder_path(folder, folder); !checked) {
        return fail(checked.error());
    }
    const std::string remote = join_drive_path(folder, *name);
    if (auto checked = check_drive_path(remote, remote); !checked) {
        return fail(checked.error());
    }
    auto client = ctx.app.state->client();
    if (!client) {
        return fail(client.error());
    }
    if (auto sent = client->upload_from(fs::path(local_path), remote, no_observer); !sent) {
        return fail(sent.error());
    }
    return Json(remote);
}

Result<Json> rename_entry(const Context& ctx, const std::string& from, const std::string& to) {
    for (const std::string* path : {&from, &to}) {
        if (auto checked = check_drive_path(*path, *path); !checked) {
            return fail(checked.error());
        }
    }
    auto client = ctx.app.state->client();
    if (!client) {
        return fail(client.error());
    }
    if (auto moved = client->move_entry(from, to, false); !moved) {
        return fail(moved.error());
    }
    return Json(nullptr);
}

Result<Json> delete_entry(const Context& ctx, const std::string& path) {
    if (auto checked = check_drive_path(path, path); !checked) {
        return fail(checked.error());
    }
    auto client = ctx.app.state->client();
    if (!client) {
        return fail(client.error());
    }
    if (auto removed = client->remove(path); !removed) {
        return fail(removed.error());
    }
    return Json(nullptr);
}

Result<Json> create_folder(const Context& ctx, const std::string& path) {
    if (auto checked = check_drive_path(path, path); !checked) {
        return fail(checked.error());
    }
    auto client = ctx.app.state->client();
    if (!client) {
        return fail(client.error());
    }
    if (auto made = client->mkcol(path); !made) {
        return fail(made.error());
    }
    return Json(nullptr);
}

Result<Json> sync_now(const Context& ctx) {
    app::run_sync(ctx.app);
    return Json(nullptr);
}

}  // namespace vantorel::commands
