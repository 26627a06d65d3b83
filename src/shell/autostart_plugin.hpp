#pragma once

#include <memory>

#include "autostart/autostart.hpp"
#include "shell/plugin.hpp"

namespace vantorel::shell {

// "autostart": the page's start-at-login switch, on the desktop's mechanism.
class AutostartPlugin final : public Plugin {
  public:
    // Without a mechanism given, init sets up the per-user XDG autostart entry
    // for the running program, with no arguments.
    AutostartPlugin() = default;
    explicit AutostartPlugin(std::unique_ptr<autostart::StartAtLogin> mechanism)
        : mechanism_(std::move(mechanism)) {}

    std::string_view name() const override { return "autostart"; }
    Status init(Application& app) override;
    bool handle(const Invocation& call) override;

  private:
    std::unique_ptr<autostart::StartAtLogin> mechanism_;
};

}  // namespace vantorel::shell
