#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

// What the engine and the commands need of the desktop, kept free of any
// toolkit so that they can be tested without a window and another desktop's
// layer can be added beside the Linux one.
namespace vantorel::platform {

// Broadcasts a named event with its JSON payload to every window. Fire and forget.
class EventEmitter {
  public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Shows a desktop notification. Fire and forget: a failure is ignored.
class Notifier {
  public:
    virtual ~Notifier() = default;
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

// Hands a path or URL to the desktop's default application; returns once the
// request is started, without waiting for its outcome.
class Opener {
  public:
    virtual ~Opener() = default;
    virtual Status open_path(const std::filesystem::path& path) = 0;
    virtual Status open_url(const std::string& url) = 0;
};

// The application's own folders and the user's download folder.
struct AppDirs {
    std::filesystem::path config;     // settings.json
    std::filesystem::path data;       // state.db
    std::filesystem::path cache;      // preview copies
    std::filesystem::path log;        // vantorel-drive.log
    std::filesystem::path downloads;  // the user's download folder
};

}  // namespace vantorel::platform
