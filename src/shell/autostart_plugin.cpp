/*
 * Plugin that answers the page's start-at-login commands. init either keeps a mechanism given at
 * construction or builds a per-user XDG autostart entry for the installed program. It also tries
 * to make that entry follow the program's current path. handle maps three command names onto the
 * mechanism and relies on init having set it.
 */
#include "shell/autostart_plugin.hpp"

#include "autostart/xdg_autostart.hpp"
#include "log/log.hpp"
#include "updater/install.hpp"

namespace vantorel::shell {
namespace {

constexpr std::string_view kLog = "vantorel_drive_lib::autostart";

}  // namespace

// A mechanism given at construction skips all setup, including follow_program; failing to find the
// installed program or to create the entry makes init fail.
Status AutostartPlugin::init(Application&) {
    if (mechanism_) {
        return {};
    }
    auto program = updater::installed_program_path();
    if (!program) {
        return fail(program.error());
    }
    auto entry = autostart::XdgAutostart::for_user(*program);
    if (!entry) {
        return fail(entry.error());
    }
    // Not fatal: start at login only stays as it was.
    if (auto followed = (*entry)->follow_program(); !followed) {
        log::warn(kLog, "entrée de démarrage non mise à jour : {}", followed.error().message());
    } else if (*followed) {
        log::info(kLog, "entrée de démarrage réécrite pour {}", program->string());
    }
    mechanism_ = std::move(*entry);
    return {};
}

// Other names return false so the bridge reports an unknown command; enable and disable results go
// whole to answer, while is_enabled is split into resolve or reject.
bool AutostartPlugin::handle(const Invocation& call) {
    if (call.command == "autostart.is_enabled") {
        auto enabled = mechanism_->is_enabled();
        if (enabled) {
            call.responder.resolve(*enabled);
        } else {
            call.responder.reject(enabled.error());
        }
    } else if (call.command == "autostart.enable") {
        call.responder.answer(mechanism_->enable());
    } else if (call.command == "autostart.disable") {
        call.responder.answer(mechanism_->disable());
    } else {
        return false;
    }
    return true;
}

}  // namespace vantorel::shell
