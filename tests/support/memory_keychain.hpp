#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "keychain/keychain.hpp"

namespace vantorel::keychain {

// Test double: tokens kept in memory, with the same rules as the real store
// (empty user refused, missing item on load and delete, one item per address
// and user, an item of the user without an address found and replaced as the
// real store does). Setting `failure` makes every operation fail with that
// error, as a locked keyring would.
class MemoryKeychain final : public Keychain {
  public:
    Status store_token(const TokenOwner& owner, const std::string& token) override;
    Result<std::optional<std::string>> load_token(const TokenOwner& owner) override;
    Status delete_token(const TokenOwner& owner) override;

    // An item as the program wrote it before items named the address.
    void store_without_address(const std::string& user, const std::string& token);

    void set_failure(std::optional<AppError> failure);
    // What the store holds for `owner`, read without the failure switch; an
    // item of the user without an address is not the owner's here.
    std::optional<std::string> peek(const TokenOwner& owner) const;
    // Whether the store holds anything for the user, at any address or none.
    bool holds_any_of(const std::string& user) const;

  private:
    mutable std::mutex mutex_;
    // (address or none, user) -> token
    std::map<std::pair<std::optional<std::string>, std::string>, std::string> tokens_;
    std::optional<AppError> failure_;
};

}  // namespace vantorel::keychain
