#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "shell/plugin.hpp"
#include "updater/updater.hpp"

namespace vantorel::shell {

// "updater": check the endpoint, then download and install the update that the
// last check offered, its progress sent through the call's channel. Network
// work runs on a thread of its own; answers arrive through the bridge.
class UpdaterPlugin final : public Plugin {
  public:
    // The application configuration's endpoint, key and version; `ca_file`,
    // when given, is the only certificate authority its transfers trust.
    explicit UpdaterPlugin(std::string ca_file = {}) : ca_file_(std::move(ca_file)) {}
    explicit UpdaterPlugin(updater::UpdaterConfig config) : config_(std::move(config)) {}

    std::string_view name() const override { return "updater"; }
    Status init(Application& app) override;
    bool handle(const Invocation& call) override;

  private:
    Application* app_ = nullptr;
    std::string ca_file_;
    std::optional<updater::UpdaterConfig> config_;
    std::mutex mutex_;
    std::optional<updater::Update> offered_;
};

}  // namespace vantorel::shell
