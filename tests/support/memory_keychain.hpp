#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "keychain/keychain.hpp"

namespace vantorel::keychain {

// Test double: tokens kept in memory, with the same rules as the real store
// (empty user refused, missing item on load and delete). Setting `failure`
// makes every operation fail with that error, as a locked keyring would.
class MemoryKeychain final : public Keychain {
  public:
    Status store_token(const std::string& user, const std::string& token) override;
    Result<std::optional<std::string>> load_token(const std::string& user) override;
    Status delete_token(const std::string& user) override;

    void set_failure(std::optional<AppError> failure);
    // What the store holds for `user`, read without the failure switch.
    std::optional<std::string> peek(const std::string& user) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> tokens_;
    std::optional<AppError> failure_;
};

}  // namespace vantorel::keychain
