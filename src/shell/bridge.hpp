#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "appconfig/permissions.hpp"
#include "shell/invocation.hpp"
#include "shell/plugin.hpp"

namespace vantorel::shell {

// Routes one message of the page: the origin check, then either the permission
// check and the plugin, or the program's command dispatcher.
class Bridge {
  public:
    explicit Bridge(const appconfig::PermissionTable& permissions) : permissions_(permissions) {}

    void set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }
    void add_plugin(std::shared_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }
    bool has_plugin(std::string_view name) const { return find_plugin(name) != nullptr; }
    std::shared_ptr<Plugin> find_plugin(std::string_view name) const;

    // `message` is what the page posted: {"cmd": text, "args": object}. `page_uri`
    // is the calling web view's current URI. Every path answers `responder`
    // exactly once, now or later.
    void dispatch(std::string_view window, std::string_view page_uri, const nlohmann::json& message,
                  const Responder& responder) const;

  private:
    const appconfig::PermissionTable& permissions_;
    CommandHandler commands_;
    std::vector<std::shared_ptr<Plugin>> plugins_;
};

}  // namespace vantorel::shell
