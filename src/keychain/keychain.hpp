#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vantorel::keychain {

// Whose a token is: the user name on the drive at one address. The same name
// at another address is another account, with a token of its own that is
// never sent to this one.
struct TokenOwner {
    std::string address;
    std::string user;

    bool operator==(const TokenOwner&) const = default;
};

// The account's token, kept by the desktop's secret store under the program's
// identifier, the drive's address and the user name. Every failure is a
// Keychain error; an empty user name is refused ("Attribute user is invalid:
// cannot be empty").
//
// Items written before the address was part of them name the user only: such
// an item is still the user's token wherever the settings hold that user,
// until it is replaced or deleted.
class Keychain {
  public:
    virtual ~Keychain() = default;

    // Creates the item or replaces its secret; an item of the user without an
    // address goes.
    virtual Status store_token(const TokenOwner& owner, const std::string& token) = 0;
    // The token, or none when the store holds no item for the owner (nor one of
    // the user without an address). A store that cannot tell (locked or missing
    // collection) is an error, never none; a locked store is `locked_failure()`.
    // Reading never asks the desktop to unlock the store, so it never waits on
    // the user.
    virtual Result<std::optional<std::string>> load_token(const TokenOwner& owner) = 0;
    // Removes the owner's item and any item of the user without an address; an
    // item that does not exist counts as removed.
    virtual Status delete_token(const TokenOwner& owner) = 0;
};

// The failure of a store that is there but locked: the user can unlock it, and
// the program never asks it to unlock by itself when it only reads.
AppError locked_failure();
bool is_locked_failure(const AppError& error);

// The desktop's Secret Service (see secret_service_keychain.hpp), its items
// under the application's identifier.
std::shared_ptr<Keychain> system_keychain(std::string_view identifier);

}  // namespace vantorel::keychain
