/*
 * Runs the updater's two commands for the bridge. init settles one updater configuration, and
 * handle starts a detached thread for each command so the network work never blocks the caller. A
 * check stores what it found in offered_ under mutex_. A later download_and_install copies that
 * offer under the same lock and installs it, so a check has to come first. Download progress goes
 * to the page through the channel id the call passed as "onEvent".
 */
#include "shell/updater_plugin.hpp"

#include <thread>

#include "shell/application.hpp"

namespace vantorel::shell {

Status UpdaterPlugin::init(Application& app) {
    app_ = &app;
    // A configuration given to the constructor is kept as it is. Only without one is it read from
    // the application context, and then ca_file_ is assigned to the transfer unconditionally,
    // empty or not.
    if (!config_) {
        auto config = updater::config_from(app.context());
        if (!config) {
            return fail(config.error());
        }
        config->transfer.ca_file = ca_file_;
        config_ = std::move(*config);
    }
    return {};
}

bool UpdaterPlugin::handle(const Invocation& call) {
    if (call.command == "updater.check") {
        // The thread is detached and keeps using config_, offered_ and mutex_ through this after
        // handle has returned.
        std::thread([this, call] {
            auto found = updater::check(*config_);
            if (!found) {
                call.responder.reject(found.error());
                return;
            }
            {
                std::lock_guard lock(mutex_);
                // *found is an optional update, so a check that finds nothing replaces an earlier
                // offer with none, and a download after it is rejected.
                offered_ = *found;
            }
            // Resolves with the update's JSON, or with a JSON null when the endpoint offered
            // nothing.
            call.responder.resolve(*found ? (*found)->to_json() : nlohmann::ordered_json());
        }).detach();
        return true;
    }
    if (call.command == "updater.download_and_install") {
        auto channel = argument<std::int64_t>(call, "onEvent");
        // Without a channel id the command still counts as handled, but no work starts.
        if (!channel) {
            return true;
        }
        std::optional<updater::Update> update;
        {
            std::lock_guard lock(mutex_);
            // Copies the offer under the lock, so a check finishing meanwhile cannot change the
            // update being installed.
            update = offered_;
        }
        if (!update) {
            call.responder.reject("aucune mise à jour proposée");
            return true;
        }
        // The event callbacks capture the application by reference and the window label and
        // channel id by value. Each one sends a message whose "kind" is started, progress or
        // finished.
        std::thread([this, call, update = std::move(*update), id = *channel] {
            Application& app = *app_;
            const std::string window = call.window;
            updater::DownloadEvents events;
            events.started = [&app, window, id](std::optional<std::uint64_t> length) {
                nlohmann::ordered_json message{{"kind", "started"}, {"contentLength", nullptr}};
                if (length) {
                    message["contentLength"] = *length;
                }
                app.send_channel(window, id, std::move(message));
            };
            events.progress = [&app, window, id](std::size_t chunk) {
                app.send_channel(window, id, {{"kind", "progress"}, {"chunkLength", chunk}});
            };
            events.finished = [&app, window, id] {
                app.send_channel(window, id, {{"kind", "finished"}});
            };
            auto installed = updater::download_and_install(*config_, update, events);
            if (!installed) {
                call.responder.reject(installed.error());
                return;
            }
            call.responder.resolve(nullptr);
        }).detach();
        return true;
    }
    // Any other command is left to others by returning false.
    return false;
}

}  // namespace vantorel::shell
