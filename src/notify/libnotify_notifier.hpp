#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/services.hpp"

namespace vantorel::notify {

// Desktop notifications through libnotify. Showing one is a synchronous D-Bus
// round trip (and waits for the bus timeout when the daemon hangs), so the
// callers only queue them: one worker thread owns every libnotify call and
// shows them in order. A notification that fails to show is dropped.
class LibnotifyNotifier final : public platform::Notifier {
  public:
    // Beyond `max_pending` waiting notifications new ones are dropped, so a
    // stuck daemon cannot make the queue grow without end. `desktop_id` names
    // the installed launcher entry (without ".desktop") and the icon of the
    // theme that it shares with it; empty, notifications carry neither.
    explicit LibnotifyNotifier(std::string app_name = "Vantorel Drive",
                               std::size_t max_pending = 16, std::string desktop_id = {});
    ~LibnotifyNotifier() override;
    LibnotifyNotifier(const LibnotifyNotifier&) = delete;
    LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

    void notify(const std::string& title, const std::string& body) override;

    // Called on the worker thread after each attempt with its title and
    // whether the daemon took it; for diagnostics and tests.
    void set_outcome_listener(std::function<void(const std::string&, bool)> listener);

  private:
    void work();

    std::string app_name_;
    std::string desktop_id_;
    std::size_t max_pending_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, std::string>> pending_;
    std::function<void(const std::string&, bool)> listener_;
    bool stopping_ = false;
    std::thread worker_;  // last: started once everything above exists
};

}  // namespace vantorel::notify
