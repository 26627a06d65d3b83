#include "app/app_state.hpp"

namespace vantorel::app {

AppState::AppState(std::shared_ptr<state::StateDb> db, config::Settings settings)
    : db_(std::move(db)),
      settings_(std::move(settings)),
      client_(std::nullopt),
      status_(sync::SyncStatus{}),
      watcher_(nullptr),
      failure_notice_(sync::FailureNotice{}),
      keychain_failure_(std::nullopt) {}

AppState::~AppState() {
    if (auto slot = watcher_.lock()) {
        (**slot).reset();
    }
}

Result<config::Settings> AppState::settings() {
    return settings_.copy();
}

Result<webdav::WebDavClient> AppState::client() {
    auto copy = client_.copy();
    if (!copy) {
        return fail(copy.error());
    }
    if (!*copy) {
        return fail(AppError::not_connected());
    }
    return std::move(**copy);
}

}  // namespace vantorel::app
