#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

// Update packages are signed with Ed25519. Keys and signatures travel as the
// standard base64 of a small two-line text file: a free comment line, then the
// base64 of the algorithm tag "Ed", the 8-byte key identifier and the key (or
// signature) itself. The identifier lets a client tell "signed by another
// key" apart from "tampered with".
namespace vantorel::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
};

struct SecretKey {
    KeyId id{};
    std::array<std::uint8_t, 64> key{};  // libsodium's seed-and-public-key form
};

struct KeyPair {
    PublicKey public_key;
    SecretKey secret_key;
};

// The identifier as upper-case hexadecimal, read as a little-endian number.
std::string key_id_hex(const KeyId& id);

// A fresh pair with a random identifier.
Result<KeyPair> generate_key_pair();

// 152 characters of base64: a comment line of 55 characters ending with the
// identifier, and the key line.
std::string encode_public_key(const PublicKey& key);
Result<PublicKey> parse_public_key(std::string_view base64_text);

std::string encode_secret_key(const SecretKey& key);
Result<SecretKey> parse_secret_key(std::string_view base64_text);

// The detached signature of `data`, in the same base64 two-line form.
Result<std::string> sign(const SecretKey& key, std::span<const std::uint8_t> data);

// Succeeds only when `signature` is well formed, names this key's identifier
// and is a valid Ed25519 signature of `data` by this key.
Status verify(const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature);

}  // namespace vantorel::updater
