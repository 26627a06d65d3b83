#pragma once

#include <string_view>

#include "error/app_error.hpp"
#include "shell/invocation.hpp"

namespace vantorel::shell {

class Application;

// A facility of the shell that the page reaches through operations named
// "<plugin>.<operation>". The bridge checks the permission table before it
// hands a call over.
class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called once, on the main thread, when the plugin is registered with a
    // running application or when a built application starts.
    virtual Status init(Application& app) {
        (void)app;
        return {};
    }
    // Handles one allowed operation of this plugin; false when the plugin has no
    // such operation.
    virtual bool handle(const Invocation& call) = 0;
};

}  // namespace vantorel::shell
