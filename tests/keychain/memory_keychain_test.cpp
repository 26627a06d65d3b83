/*
 * Checks that the in-memory keychain used by other tests keeps the rules of the platform store.
 * Loading or deleting an absent token succeeds with nothing, and storing again replaces the token.
 * Tokens are keyed by both address and user, an empty user is refused, and an item without an
 * address is read for its user. An injected failure makes every operation fail while the stored
 * items stay untouched.
 */
#include "support/memory_keychain.hpp"

#include <gtest/gtest.h>

namespace vantorel::keychain {
namespace {

const TokenOwner anne{"https://dav.example", "anne"};

TEST(MemoryKeychain, FollowsTheRulesOfTheRealStore) {
    MemoryKeychain keychain;
    // A missing token is a success holding nullopt, not an error, and deleting it succeeds too.
    EXPECT_EQ(keychain.load_token(anne).value(), std::nullopt);
    EXPECT_TRUE(keychain.delete_token(anne).has_value());
    ASSERT_TRUE(keychain.store_token(anne, "a").has_value());
    ASSERT_TRUE(keychain.store_token(anne, "b").has_value());
    EXPECT_EQ(keychain.load_token(anne).value(), std::optional<std::string>("b"));
    // The same user at another address has no token.
    EXPECT_EQ(keychain.load_token({"https://autre.example", "anne"}).value(), std::nullopt);
    ASSERT_TRUE(keychain.delete_token(anne).has_value());
    // peek reads the store outside the failing path, so it still answers while a failure is
    // injected, as the last test relies on.
    EXPECT_EQ(keychain.peek(anne), std::nullopt);

    auto empty = keychain.store_token({"https://dav.example", ""}, "x");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), AppError::keychain("Attribute user is invalid: cannot be empty"));
}

TEST(MemoryKeychain, AnItemWithoutAddressIsTheUsersUntilReplacedOrDeleted) {
    MemoryKeychain keychain;
    keychain.store_without_address("anne", "avant");
    EXPECT_EQ(keychain.load_token(anne).value(), std::optional<std::string>("avant"));
    ASSERT_TRUE(keychain.store_token(anne, "neuf").has_value());
    // Storing under the address replaces the address-less item, so one delete removes everything
    // the user had, which holds_any_of confirms.
    ASSERT_TRUE(keychain.delete_token(anne).has_value());
    EXPECT_FALSE(keychain.holds_any_of("anne"));
}

TEST(MemoryKeychain, InjectedFailureStopsEveryOperationAndKeepsTheItems) {
    MemoryKeychain keychain;
    ASSERT_TRUE(keychain.store_token(anne, "a").has_value());
    keychain.set_failure(AppError::keychain("Couldn't access platform secure storage: locked"));
    EXPECT_FALSE(keychain.load_token(anne).has_value());
    EXPECT_FALSE(keychain.store_token(anne, "b").has_value());
    EXPECT_FALSE(keychain.delete_token(anne).has_value());
    EXPECT_EQ(keychain.peek(anne), std::optional<std::string>("a"));
    keychain.set_failure(std::nullopt);
    EXPECT_EQ(keychain.load_token(anne).value(), std::optional<std::string>("a"));
}

}  // namespace
}  // namespace vantorel::keychain
