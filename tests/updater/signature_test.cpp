/*
 * Tests the update signing code: key pair generation, the base64 text forms of public and secret
 * keys, signing a package and verifying it against a public key. The helpers convert between text
 * and base64 using libsodium's original variant, so the tests can open an encoded key or signature
 * and build altered ones. Each SignatureTest gets a fresh key pair and a fixed package of bytes.
 * The cases check the exact layout of the public key file, round trips through the text forms, and
 * the error messages for tampered data, a foreign key and malformed input.
 */
#include "updater/signature.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace vantorel::updater {
namespace {

std::string b64(std::string_view text) {
    // sodium_base64_encoded_len counts the terminating NUL that sodium_bin2base64 writes, so the
    // last character is dropped afterwards.
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

std::string unb64(std::string_view text) {
    // Decoded data is never longer than its text, so text.size() bytes are enough. The buffer is
    // then cut to the length libsodium reports, and a decoding failure counts as a test failure.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    out.resize(length);
    return out;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

class SignatureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = generate_key_pair();
        ASSERT_TRUE(made);
        pair = *made;
    }
    KeyPair pair;
    // The \x7f escape is closed off as its own literal, because a hex escape would otherwise take
    // the following "E" as another hex digit.
    std::vector<std::uint8_t> package = bytes(
        "\x7f"
        "ELF the new program, version 0.3.0");
};

TEST(KeyIdHex, ReadsTheIdentifierAsLittleEndian) {
    // The 8 identifier bytes are printed from last to first, in upper-case hex.
    EXPECT_EQ(key_id_hex({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0a, 0xfe}), "FE0A060504030201");
}

TEST_F(SignatureTest, PublicKeyFileHasTheDocumentedShape) {
    // Layout traced: the 152 characters decode to 113 bytes (38 groups of 3). Those bytes are a
    // 55-character comment ending in the key id, a newline, and a 57-byte line of 56 base64
    // characters plus a newline. The 56 characters decode to 42 bytes: the 2-byte Ed tag, the
    // 8-byte id, then the 32-byte key from offset 10.
    std::string encoded = encode_public_key(pair.public_key);
    ASSERT_EQ(encoded.size(), 152u);
    std::string file = unb64(encoded);
    ASSERT_EQ(file.size(), 113u);
    auto newline = file.find('\n');
    ASSERT_EQ(newline, 55u);
    EXPECT_TRUE(file.substr(0, 55).ends_with(key_id_hex(pair.public_key.id)));
    std::string key_line = file.substr(56);
    ASSERT_EQ(key_line.size(), 57u);
    EXPECT_EQ(key_line.back(), '\n');
    std::string payload = unb64(key_line.substr(0, 56));
    ASSERT_EQ(payload.size(), 42u);
    EXPECT_EQ(payload.substr(0, 2), "Ed");
    EXPECT_EQ(payload.substr(10),
              std::string(pair.public_key.key.begin(), pair.public_key.key.end()));

    auto parsed = parse_public_key(encoded);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, pair.public_key.id);
    EXPECT_EQ(parsed->key, pair.public_key.key);
}

TEST(BuiltInKey, TheConfiguredUpdaterKeyParses) {
    // The public key built into the program through VANTOREL_UPDATER_PUBKEY must be readable.
    EXPECT_TRUE(parse_public_key(VANTOREL_UPDATER_PUBKEY));
}

TEST_F(SignatureTest, GoodSignatureVerifies) {
    auto signature = sign(pair.secret_key, package);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verify(pair.public_key, package, *signature));
    // The secret key file form survives a round trip and still signs for the same key.
    auto secret = parse_secret_key(encode_secret_key(pair.secret_key));
    ASSERT_TRUE(secret);
    auto again = sign(*secret, package);
    ASSERT_TRUE(again);
    EXPECT_TRUE(verify(pair.public_key, package, *again));
}

TEST_F(SignatureTest, TamperedPackageIsRefused) {
    auto signature = sign(pair.secret_key, package);
    ASSERT_TRUE(signature);
    // Flipping the lowest bit of the first, middle or last byte must each break the signature, and
    // so must adding one extra byte.
    for (std::size_t at : {std::size_t{0}, package.size() / 2, package.size() - 1}) {
        auto tampered = package;
        tampered[at] ^= 0x01;
        auto result = verify(pair.public_key, tampered, *signature);
        ASSERT_FALSE(result) << "byte " << at;
        EXPECT_EQ(result.error().message(), "signature de la mise à jour invalide : paquet refusé");
    }
    auto longer = package;
    longer.push_back(0);
    EXPECT_FALSE(verify(pair.public_key, longer, *signature));
}

TEST_F(SignatureTest, SignatureByAnotherKeyWithTheSameIdIsRefused) {
    auto other = generate_key_pair();
    ASSERT_TRUE(other);
    // Copying the id onto the other key gets past the id check, so the refusal must come from the
    // signature itself.
    other->secret_key.id = pair.public_key.id;
    auto signature = sign(other->secret_key, package);
    ASSERT_TRUE(signature);
    auto result = verify(pair.public_key, package, *signature);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "signature de la mise à jour invalide : paquet refusé");
}

TEST_F(SignatureTest, SignatureNamingAnotherKeyIdIsRefusedBeforeChecking) {
    // A valid signature by the right key, relabelled with another identifier.
    SecretKey relabelled = pair.secret_key;
    // Changing only the id makes verify refuse on the id mismatch, naming both ids in its message,
    // before it tests the signature.
    relabelled.id[0] ^= 0xff;
    auto signature = sign(relabelled, package);
    ASSERT_TRUE(signature);
    auto result = verify(pair.public_key, package, *signature);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "mise à jour signée par une autre clé (" +
                                            key_id_hex(relabelled.id) + " au lieu de " +
                                            key_id_hex(pair.public_key.id) + ")");
}

TEST_F(SignatureTest, MalformedSignaturesAreRefused) {
    auto good = sign(pair.secret_key, package);
    ASSERT_TRUE(good);
    std::string file = unb64(*good);
    // payload_line is the genuine second line, reused below to build a file with an extra line.
    std::string payload_line = file.substr(file.find('\n') + 1);
    // Each case breaks the structure: text that is not base64, a single line, no payload, a
    // 42-byte payload, a payload with an unknown tag, a third line, or extra base64 after a valid
    // file. All must give the same unreadable-signature message.
    const std::string cases[] = {
        "",
        "not base64 at all!",
        b64("only one line without a break"),
        b64("comment\n"),
        b64("comment\n" + b64("Ed" + std::string(40, 'x')) + "\n"),  // too short
        b64("comment\n" + b64("XY" + std::string(72, 'x')) + "\n"),  // wrong tag
        b64("comment\n" + payload_line + "extra line\n"),
        *good + "AAAA",
    };
    for (const auto& text : cases) {
        auto result = verify(pair.public_key, package, text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().message(), "signature de la mise à jour illisible") << text;
    }
}

TEST_F(SignatureTest, MalformedPublicKeysAreRefused) {
    std::string file = unb64(encode_public_key(pair.public_key));
    std::string comment = file.substr(0, file.find('\n'));
    std::string id(pair.public_key.id.begin(), pair.public_key.id.end());
    std::string key(pair.public_key.key.begin(), pair.public_key.key.end());
    // The cases are an empty string, invalid base64, no key line, a key one byte short or long, a
    // tag in a different case, a comment line whose trailing id is not the key's, an extra line,
    // and an encoding cut from 152 to 148 characters. Each must give the same message.
    const std::string cases[] = {
        "",
        "@@@@",
        b64(comment + "\n"),
        b64(comment + "\n" + b64("Ed" + id + key.substr(1)) + "\n"),  // 31-byte key
        b64(comment + "\n" + b64("Ed" + id + key + "z") + "\n"),      // 33-byte key
        b64(comment + "\n" + b64("ED" + id + key) + "\n"),            // other algorithm
        b64("a comment ending with 0000000000000000\n" + b64("Ed" + id + key) + "\n"),
        b64(comment + "\n" + b64("Ed" + id + key) + "\nmore\n"),
        encode_public_key(pair.public_key).substr(0, 148),
    };
    for (const auto& text : cases) {
        auto result = parse_public_key(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().message(), "clé publique de mise à jour invalide");
    }
}

}  // namespace
}  // namespace vantorel::updater
