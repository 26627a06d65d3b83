#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "keychain/keychain.hpp"

typedef struct _SecretService SecretService;

namespace vantorel::keychain {

// Items of the Secret Service's default collection, with the attributes
// service = the application's identifier, account = the user name and
// address = the drive's address (items written before have no address).
//
// The connection to the service belongs to whichever process owns the
// service's bus name when it is opened: when another process takes the name
// over (the keyring daemon restarted or replaced), the next operation opens a
// new connection to the new owner instead of asking the one that is gone.
class SecretServiceKeychain final : public Keychain {
  public:
    // `service`: the program's identifier, the items' "service" attribute.
    explicit SecretServiceKeychain(std::string service);
    ~SecretServiceKeychain() override;
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    Status store_token(const TokenOwner& owner, const std::string& token) override;
    Result<std::optional<std::string>> load_token(const TokenOwner& owner) override;
    Status delete_token(const TokenOwner& owner) override;

  private:
    struct ServiceUnref {
        void operator()(SecretService* service) const;
    };
    using ServicePtr = std::unique_ptr<SecretService, ServiceUnref>;

    // A reference to the connection of the name's current owner.
    Result<ServicePtr> connection();

    std::string service_;
    std::mutex mutex_;
    ServicePtr connection_;
    // The unique bus name that `connection_` was opened for.
    std::string owner_;
};

}  // namespace vantorel::keychain
