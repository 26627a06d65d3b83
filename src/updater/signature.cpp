/*
 * Generates Ed25519 key pairs with libsodium, signs and verifies update packages, and converts
 * keys and signatures to and from their base64 two-line form. encode_two_line_file joins the tag,
 * the identifier and the body, then wraps them under a comment line; decode_two_line_file and
 * split_payload undo this with exact size checks. Key generation, signing and verification first
 * go through sodium_ready.
 */
#include "updater/signature.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace vantorel::updater {
namespace {

constexpr std::string_view kAlgorithmTag = "Ed";
constexpr std::string_view kPublicComment = "Vantorel Drive update verification key ";
// The public key's comment is this prefix plus the 16 hex digits of the 8-byte identifier, which
// makes 55 characters.
static_assert(kPublicComment.size() + 16 == 55);
constexpr std::string_view kSecretComment = "Vantorel Drive update SECRET key, keep it offline ";
constexpr std::string_view kSignatureComment = "Vantorel Drive update signature by key ";

bool sodium_ready() {
    // sodium_init returns 1 when libsodium is already initialised, so any non-negative result
    // counts as ready; the static keeps the first answer.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string to_base64(std::span<const std::uint8_t> bytes) {
    // The encoded length includes a terminating NUL: 3 bytes give 4 characters plus 1, and the
    // resize below drops the extra one.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string to_base64(std::string_view text) {
    return to_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Strict decoding: the whole text must be base64, nothing ignored.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    // Leaves room for any valid input: 8 characters decode to at most 6 bytes, and the buffer
    // holds 9.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

struct TwoLineFile {
    std::string comment;
    std::vector<std::uint8_t> payload;  // the decoded second line
};

// Outer base64 -> "comment\npayload-base64\n" (the last line feed optional).
std::optional<TwoLineFile> decode_two_line_file(std::string_view base64_text) {
    auto raw = from_base64(base64_text);
    if (!raw) {
        return std::nullopt;
    }
    std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
    auto first = text.find('\n');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view comment = text.substr(0, first);
    std::string_view rest = text.substr(first + 1);
    // One final line feed is allowed. Once it is dropped, the payload line must be non-empty and
    // hold no further line feed.
    if (rest.ends_with('\n')) {
        rest.remove_suffix(1);
    }
    if (rest.empty() || rest.find('\n') != std::string_view::npos ||
        comment.find('\r') != std::string_view::npos) {
        return std::nullopt;
    }
    auto payload = from_base64(rest);
    if (!payload) {
        return std::nullopt;
    }
    return TwoLineFile{std::string(comment), std::move(*payload)};
}

template <std::size_t N>
std::string encode_two_line_file(std::string_view comment, const KeyId& id,
                                 const std::array<std::uint8_t, N>& body) {
    std::vector<std::uint8_t> payload(kAlgorithmTag.begin(), kAlgorithmTag.end());
    payload.insert(payload.end(), id.begin(), id.end());
    payload.insert(payload.end(), body.begin(), body.end());
    return to_base64(fmt::format("{}\n{}\n", comment, to_base64(payload)));
}

// Splits "Ed" + id + body, checking the sizes and the tag.
template <std::size_t N>
bool split_payload(const std::vector<std::uint8_t>& payload, KeyId& id,
                   std::array<std::uint8_t, N>& body) {
    // The length must be exact: 2 + 8 + 32 = 42 bytes for a public key, and 2 + 8 + 64 = 74 for a
    // secret key or a signature.
    if (payload.size() != kAlgorithmTag.size() + id.size() + N ||
        !std::equal(kAlgorithmTag.begin(), kAlgorithmTag.end(), payload.begin())) {
        return false;
    }
    auto it = payload.begin() + kAlgorithmTag.size();
    std::copy_n(it, id.size(), id.begin());
    std::copy_n(it + id.size(), N, body.begin());
    return true;
}

AppError bad_key() {
    return AppError::other("clé publique de mise à jour invalide");
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
    std::string out;
    // Bytes are written from last to first, so id {0x01, 0, 0, 0, 0, 0, 0, 0x02} gives
    // "0200000000000001".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += fmt::format("{:02X}", *it);
    }
    return out;
}

Result<KeyPair> generate_key_pair() {
    if (!sodium_ready()) {
        return fail(AppError::other("bibliothèque cryptographique indisponible"));
    }
    KeyPair pair;
    randombytes_buf(pair.public_key.id.data(), pair.public_key.id.size());
    // Both halves carry the same identifier. crypto_sign_keypair fills the 32-byte public key and
    // the 64-byte secret key.
    pair.secret_key.id = pair.public_key.id;
    crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
    return pair;
}

std::string encode_public_key(const PublicKey& key) {
    return encode_two_line_file(fmt::format("{}{}", kPublicComment, key_id_hex(key.id)), key.id,
                                key.key);
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
    auto file = decode_two_line_file(base64_text);
    PublicKey key;
    if (!file || !split_payload(file->payload, key.id, key.key) ||
        !file->comment.ends_with(key_id_hex(key.id))) {
        return fail(bad_key());
    }
    return key;
}

std::string encode_secret_key(const SecretKey& key) {
    return encode_two_line_file(fmt::format("{}{}", kSecretComment, key_id_hex(key.id)), key.id,
                                key.key);
}

Result<SecretKey> parse_secret_key(std::string_view base64_text) {
    auto file = decode_two_line_file(base64_text);
    SecretKey key;
    if (!file || !split_payload(file->payload, key.id, key.key)) {
        return fail(AppError::other("clé secrète de signature invalide"));
    }
    return key;
}

Result<std::string> sign(const SecretKey& key, std::span<const std::uint8_t> data) {
    if (!sodium_ready()) {
        return fail(AppError::other("bibliothèque cryptographique indisponible"));
    }
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), key.key.data());
    return encode_two_line_file(fmt::format("{}{}", kSignatureComment, key_id_hex(key.id)), key.id,
                                signature);
}

Status verify(const PublicKey& key, std::span<const std::uint8_t> data,
              std::string_view signature) {
    if (!sodium_ready()) {
        return fail(AppError::other("bibliothèque cryptographique indisponible"));
    }
    auto file = decode_two_line_file(signature);
    KeyId id{};
    std::array<std::uint8_t, crypto_sign_BYTES> bytes{};
    if (!file || !split_payload(file->payload, id, bytes)) {
        return fail(AppError::other("signature de la mise à jour illisible"));
    }
    // Compared before the signature itself, so a package signed with another key is reported with
    // both identifiers rather than as invalid.
    if (id != key.id) {
        return fail(
            AppError::other(fmt::format("mise à jour signée par une autre clé ({} au lieu de {})",
                                        key_id_hex(id), key_id_hex(key.id))));
    }
    // Only this call covers the data; the comment line and the identifier are not part of what was
    // signed.
    if (crypto_sign_verify_detached(bytes.data(), data.data(), data.size(), key.key.data()) != 0) {
        return fail(AppError::other("signature de la mise à jour invalide : paquet refusé"));
    }
    return {};
}

}  // namespace vantorel::updater
