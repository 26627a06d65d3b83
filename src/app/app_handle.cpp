#include "app/app_handle.hpp"

#include "sync/events.hpp"

namespace vantorel::app {

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const noexcept {
    if (!emitter) {
        return;
    }
    try {
        emitter->emit(event, payload);
    } catch (...) {
        // Fire and forget: a window that cannot take the event misses it.
    }
}

void AppHandle::notify(const std::string& title, const std::string& body) const noexcept {
    if (!notifier) {
        return;
    }
    try {
        notifier->notify(title, body);
    } catch (...) {
        // A notification that cannot be shown is not worth more than a missed one.
    }
}

std::uint64_t AppHandle::now() const {
    return clock ? clock() : sync::now_secs();
}

void AppHandle::spawn(std::function<void()> task) const {
    if (runtime != nullptr) {
        runtime->spawn(std::move(task));
    } else {
        task();
    }
}

}  // namespace vantorel::app
