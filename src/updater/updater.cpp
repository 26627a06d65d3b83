/*
 * Builds the updater's settings from the application context, asks the endpoint whether a newer
 * release exists, and downloads, verifies and installs a chosen update. Each step stops at the
 * first error and passes it on unchanged.
 */
#include "updater/updater.hpp"

#include "log/log.hpp"
#include "updater/install.hpp"
#include "updater/signature.hpp"

namespace vantorel::updater {
namespace {
constexpr std::string_view kLog = "vantorel_drive_lib::updater";
}

Result<UpdaterConfig> config_from(const appconfig::AppContext& context) {
    const auto& endpoints = context.config.updater.endpoints;
    if (endpoints.empty()) {
        return fail(AppError::other("point de mise à jour absent de la configuration"));
    }
    // Resolved when the settings are built; install_program later replaces the file at this path.
    auto program = installed_program_path();
    if (!program) {
        return fail(program.error());
    }
    UpdaterConfig config;
    // Only the first configured endpoint is used.
    config.endpoint = endpoints.front();
    config.pubkey = context.config.updater.pubkey;
    config.current_version = context.product.version.to_string();
    config.transfer.user_agent = appconfig::user_agent(context);
    config.installed_program = std::move(*program);
    return config;
}

Result<std::optional<Update>> check(const UpdaterConfig& config) {
    // The running version is parsed before the request, so an unusable version string costs no
    // network call.
    auto current = parse_version(config.current_version);
    if (!current) {
        return fail(current.error());
    }
    auto answer = fetch(config.endpoint, config.transfer);
    if (!answer) {
        return fail(answer.error());
    }
    // 204 means nothing new, and no update is returned without reading the body. Any other 2xx
    // body must be a manifest.
    if (answer->status == 204) {
        return std::optional<Update>{};
    }
    auto update = select_update(answer->body, *current, config.target);
    if (update && *update) {
        log::info(kLog, "mise à jour disponible : {} (installée : {})", (*update)->version,
                  config.current_version);
    }
    return update;
}

Status download_and_install(const UpdaterConfig& config, const Update& update,
                            const DownloadEvents& events) {
    // The key is checked first: a broken build setting must not cost a download.
    auto key = parse_public_key(config.pubkey);
    if (!key) {
        return fail(key.error());
    }
    auto package = download(update.url, config.transfer, events);
    if (!package) {
        return fail(package.error());
    }
    // The package reaches the disk only after verify succeeds. A refusal is logged as a warning
    // and returned.
    if (auto verified = verify(*key, *package, update.signature); !verified) {
        log::warn(kLog, "mise à jour {} refusée : {}", update.version, verified.error().message());
        return verified;
    }
    if (auto installed = install_program(config.installed_program, *package); !installed) {
        return installed;
    }
    log::info(kLog, "mise à jour {} installée dans {}", update.version,
              config.installed_program.string());
    return {};
}

}  // namespace vantorel::updater
