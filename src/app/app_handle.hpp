#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "platform/services.hpp"
#include "runtime/runtime.hpp"
#include "webdav/client.hpp"

namespace vantorel::app {

// What the engine, the commands and the tray are handed: the state and the
// desktop services. A cheap value, copied into every task that needs it.
//
// The runtime is not owned: whoever builds the handle owns the runtime and
// shuts it down (which joins every task, and so drops their copies) before
// dropping the rest. The watcher's handler deliberately holds no handle: the
// state owns the watcher, and a handle inside it would keep the state alive
// forever.
struct AppHandle {
    std::shared_ptr<AppState> state;
    std::shared_ptr<platform::EventEmitter> emitter;
    std::shared_ptr<platform::Notifier> notifier;
    std::shared_ptr<platform::Opener> opener;
    platform::AppDirs dirs;
    runtime::Runtime* runtime = nullptr;
    // The engine's clock, whole Unix seconds; tests move it by hand.
    std::function<std::uint64_t()> clock;
    // How the WebDAV clients that the commands build talk to the server (the
    // User-Agent of the application's version among them).
    webdav::ClientOptions client_options;

    // Broadcasts to every window; a failure, or no emitter, is dropped.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) const noexcept;
    // Shows a desktop notification; a failure, or no notifier, is dropped.
    void notify(const std::string& title, const std::string& body) const noexcept;
    // now_secs() unless a clock was given.
    std::uint64_t now() const;
    // Starts `task` on a thread of the runtime's pool; runs it at once, on this
    // thread, when the handle has no runtime.
    void spawn(std::function<void()> task) const;
};

}  // namespace vantorel::app
