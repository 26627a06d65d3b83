#pragma once

#include <string>
#include <utility>

#include "keychain/keychain.hpp"

namespace vantorel::keychain {

// Items of the Secret Service's default collection, with the attributes
// service = the application's identifier and account = the user name.
class SecretServiceKeychain final : public Keychain {
  public:
    // `service`: the program's identifier, the items' "service" attribute.
    explicit SecretServiceKeychain(std::string service) : service_(std::move(service)) {}

    Status store_token(const std::string& user, const std::string& token) override;
    Result<std::optional<std::string>> load_token(const std::string& user) override;
    Status delete_token(const std::string& user) override;

  private:
    std::string service_;
};

}  // namespace vantorel::keychain
