#pragma once

#include "keychain/keychain.hpp"

namespace vantorel::keychain {

// Items of the Secret Service's default collection, with the attributes
// service = com.vantorel.drive and account = the user name.
class SecretServiceKeychain final : public Keychain {
  public:
    Status store_token(const std::string& user, const std::string& token) override;
    Result<std::optional<std::string>> load_token(const std::string& user) override;
    Status delete_token(const std::string& user) override;
};

}  // namespace vantorel::keychain
