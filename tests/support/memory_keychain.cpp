/*
 * Keeps tokens in one map keyed by (optional address, user), guarded by a single mutex. Each of
 * the three Keychain operations first honours the failure switch, then refuses an empty user, then
 * works on the exact key, with the no-address key as a fallback or companion. The extra methods
 * let a test seed a no-address item, flip the failure switch and inspect the map without that
 * switch.
 */
#include "support/memory_keychain.hpp"

#include <algorithm>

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

Status MemoryKeychain::store_token(const TokenOwner& owner, const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) {
        return fail(*failure_);
    }
    if (auto ok = check_user(owner.user); !ok) {
        return ok;
    }
    tokens_[{owner.address, owner.user}] = token;
    // Writing the addressed item drops the no-address one. A later load therefore finds the new
    // token and not the old item.
    tokens_.erase({std::nullopt, owner.user});
    return {};
}

Result<std::optional<std::string>> MemoryKeychain::load_token(const TokenOwner& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) {
        return fail(*failure_);
    }
    if (auto ok = check_user(owner.user); !ok) {
        return fail(ok.error());
    }
    // The addressed key is tried first, so it wins when both keys exist.
    for (const auto& key :
         {std::pair<std::optional<std::string>, std::string>{owner.address, owner.user},
          {std::nullopt, owner.user}}) {
        if (auto it = tokens_.find(key); it != tokens_.end()) {
            return std::optional<std::string>(it->second);
        }
    }
    // A missing item is a success with nothing in it, not an error.
    return std::optional<std::string>{};
}

Status MemoryKeychain::delete_token(const TokenOwner& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) {
        return fail(*failure_);
    }
    if (auto ok = check_user(owner.user); !ok) {
        return ok;
    }
    // Both keys are erased. Erasing an absent key does nothing, so deleting a missing item still
    // succeeds.
    tokens_.erase({owner.address, owner.user});
    tokens_.erase({std::nullopt, owner.user});
    return {};
}

// Bypasses both the failure switch and the empty-user check.
void MemoryKeychain::store_without_address(const std::string& user, const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_[{std::nullopt, user}] = token;
}

void MemoryKeychain::set_failure(std::optional<AppError> failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::move(failure);
}

std::optional<std::string> MemoryKeychain::peek(const TokenOwner& owner) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the exact key is consulted; there is no no-address fallback.
    auto it = tokens_.find({owner.address, owner.user});
    if (it == tokens_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool MemoryKeychain::holds_any_of(const std::string& user) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Linear scan matching the user half of each key, whatever its address.
    return std::ranges::any_of(tokens_,
                               [&](const auto& item) { return item.first.second == user; });
}

}  // namespace vantorel::keychain
