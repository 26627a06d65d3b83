#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "appconfig/app_config.hpp"
#include "error/app_error.hpp"
#include "updater/download.hpp"
#include "updater/manifest.hpp"

// Signed self-update: ask the endpoint whether a newer release exists, then
// download its package, check the signature and replace the installed program.
// Both calls block; run them off the main thread.
namespace vantorel::updater {

struct UpdaterConfig {
    std::string endpoint;  // an https URL answering the JSON of manifest.hpp
    std::string pubkey;    // base64 public key file (signature.hpp)
    std::string current_version;
    std::string target{kTarget};
    std::filesystem::path installed_program;
    TransferOptions transfer;
};

// The endpoint, key and version of the application configuration, its
// User-Agent, and the installed program's path.
Result<UpdaterConfig> config_from(const appconfig::AppContext& context);

// None when the endpoint has nothing newer (or answers 204 No Content).
Result<std::optional<Update>> check(const UpdaterConfig& config);

// Downloads the package with its events, then installs it only if its
// signature verifies against the configured key; nothing is written otherwise.
Status download_and_install(const UpdaterConfig& config, const Update& update,
                            const DownloadEvents& events);

}  // namespace vantorel::updater
