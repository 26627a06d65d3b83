#include "shell/autostart_plugin.hpp"

#include "autostart/xdg_autostart.hpp"
#include "updater/install.hpp"

namespace vantorel::shell {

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
    mechanism_ = std::move(*entry);
    return {};
}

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
