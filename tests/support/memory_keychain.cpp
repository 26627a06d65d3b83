#include "support/memory_keychain.hpp"

namespace vantorel::keychain {

namespace {

Status check_user(const std::string& user) {
    if (user.empty()) {
        return fail(AppError::from_keychain_error(
            error::KeychainFailure::invalid("user", "cannot be empty")));
    }
    return {};
}

}  // namespace

Status MemoryKeychain::store_token(const std::string& user, const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) {
        return fail(*failure_);
    }
    if (auto ok = check_user(user); !ok) {
        return ok;
    }
    tokens_[user] = token;
    return {};
}

Result<std::optional<std::string>> MemoryKeychain::load_token(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) {
        return fail(*failure_);
    }
    if (auto ok = check_user(user); !ok) {
        return fail(ok.error());
    }
    auto it = tokens_.find(user);
    if (it == tokens_.end()) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(it->second);
}

Status MemoryKeychain::delete_token(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) {
        return fail(*failure_);
    }
    if (auto ok = check_user(user); !ok) {
        return ok;
    }
    tokens_.erase(user);
    return {};
}

void MemoryKeychain::set_failure(std::optional<AppError> failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::move(failure);
}

std::optional<std::string> MemoryKeychain::peek(const std::string& user) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tokens_.find(user);
    if (it == tokens_.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace vantorel::keychain
