/*
 * Builds the failure of a locked store, and recognises it by comparing an error with a freshly
 * built one.
 */
#include "keychain/keychain.hpp"

namespace vantorel::keychain {

AppError locked_failure() {
    return AppError::from_keychain_error(
        error::KeychainFailure::no_access("the default collection is locked"));
}

bool is_locked_failure(const AppError& error) {
    return error == locked_failure();
}

}  // namespace vantorel::keychain
