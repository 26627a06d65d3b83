#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "platform/services.hpp"
#include "shell/plugin.hpp"

namespace vantorel::shell {

// "log": sets the program's log outputs up when it is initialised; the page
// may write one line ("log.log" {level, message}).
class LogPlugin final : public Plugin {
  public:
    explicit LogPlugin(log::Config config) : config_(std::move(config)) {}
    std::string_view name() const override { return "log"; }
    Status init(Application& app) override;
    bool handle(const Invocation& call) override;

  private:
    log::Config config_;
};

// "app": the application's name, version and identifier.
class AppInfoPlugin final : public Plugin {
  public:
    std::string_view name() const override { return "app"; }
    Status init(Application& app) override;
    bool handle(const Invocation& call) override;

  private:
    Application* app_ = nullptr;
};

// "event": the page's subscriptions, and events the page sends itself.
class EventPlugin final : public Plugin {
  public:
    std::string_view name() const override { return "event"; }
    Status init(Application& app) override;
    bool handle(const Invocation& call) override;

  private:
    Application* app_ = nullptr;
};

// "opener": URLs within the permission table's scope; paths (open, reveal)
// only inside the folders that `folders` names at the time of the call, none
// without it. The program's own calls to the desktop opener are not limited.
class OpenerPlugin final : public Plugin {
  public:
    using PathScope = std::function<std::vector<std::filesystem::path>(Application&)>;

    OpenerPlugin() = default;
    explicit OpenerPlugin(PathScope folders) : folders_(std::move(folders)) {}
    std::string_view name() const override { return "opener"; }
    Status init(Application& app) override;
    bool handle(const Invocation& call) override;

  private:
    bool path_allowed(const Invocation& call, const std::string& path) const;

    Application* app_ = nullptr;
    PathScope folders_;
};

// "dialog": the open picker (files or folders) and the message box (OK, Cancel).
class DialogPlugin final : public Plugin {
  public:
    std::string_view name() const override { return "dialog"; }
    Status init(Application& app) override;
    bool handle(const Invocation& call) override;

  private:
    Application* app_ = nullptr;
};

// "notification": the desktop notifications of the program's native side. The
// page is allowed none of its operations.
class NotificationPlugin final : public Plugin {
  public:
    explicit NotificationPlugin(std::shared_ptr<platform::Notifier> notifier)
        : notifier_(std::move(notifier)) {}
    std::string_view name() const override { return "notification"; }
    bool handle(const Invocation&) override { return false; }
    const std::shared_ptr<platform::Notifier>& notifier() const { return notifier_; }

  private:
    std::shared_ptr<platform::Notifier> notifier_;
};

// "process": restart (the page is not allowed exit).
class ProcessPlugin final : public Plugin {
  public:
    std::string_view name() const override { return "process"; }
    Status init(Application& app) override;
    bool handle(const Invocation& call) override;

  private:
    Application* app_ = nullptr;
};

}  // namespace vantorel::shell
