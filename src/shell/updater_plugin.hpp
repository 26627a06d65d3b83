#pragma once

#include <mutex>
#include <optional>

#include "shell/plugin.hpp"
#include "updater/updater.hpp"

namespace vantorel::shell {

// "updater": check the endpoint, then download and install the update that the
// last check offered, its progress sent through the call's channel. Network
// work runs on a thread of its own; answers arrive through the bridge.
class UpdaterPlugin final : public Plugin {
  public:
    UpdaterPlugin() = default;
    explicit UpdaterPlugin(updater::UpdaterConfig config) : config_(std::move(config)) {}

    std::string_view name() const override { return "updater"; }
    Status init(Application& app) override;
    bool handle(const Invocation& call) override;

  private:
    Application* app_ = nullptr;
    std::optional<updater::UpdaterConfig> config_;
    std::mutex mutex_;
    std::optional<updater::Update> offered_;
};

}  // namespace vantorel::shell
