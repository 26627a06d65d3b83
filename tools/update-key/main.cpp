// Release tool for signed updates: creates the project's key pair and signs
// update packages. The secret key file it writes must never be committed.
//
//   vantorel-update-key generate SECRET_FILE   writes the secret key (mode 0600),
//                                              prints the public key (152 base64 chars)
//   vantorel-update-key public SECRET_FILE     prints the public key again
//   vantorel-update-key sign SECRET_FILE PACKAGE
//                                              prints the package's signature

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "updater/signature.hpp"

namespace {

using vantorel::updater::PublicKey;
using vantorel::updater::SecretKey;

int usage() {
    std::fputs(
        "usage: vantorel-update-key generate SECRET_FILE\n"
        "       vantorel-update-key public SECRET_FILE\n"
        "       vantorel-update-key sign SECRET_FILE PACKAGE\n",
        stderr);
    return 2;
}

std::optional<std::string> read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<SecretKey> load_secret(const char* path) {
    auto text = read_all(path);
    if (!text) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return std::nullopt;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
        text->pop_back();
    }
    auto key = vantorel::updater::parse_secret_key(*text);
    sodium_memzero(text->data(), text->size());
    if (!key) {
        std::fprintf(stderr, "%s: %s\n", path, key.error().message().c_str());
        return std::nullopt;
    }
    return *key;
}

PublicKey public_of(const SecretKey& secret) {
    PublicKey key;
    key.id = secret.id;
    // libsodium's secret key carries the public key in its second half.
    std::copy_n(secret.key.begin() + 32, 32, key.key.begin());
    return key;
}

int generate(const char* path) {
    auto pair = vantorel::updater::generate_key_pair();
    if (!pair) {
        std::fprintf(stderr, "%s\n", pair.error().message().c_str());
        return 1;
    }
    // O_EXCL: never overwrite an existing key by accident.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }
    std::string text = vantorel::updater::encode_secret_key(pair->secret_key) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    sodium_memzero(text.data(), text.size());
    sodium_memzero(pair->secret_key.key.data(), pair->secret_key.key.size());
    if (!ok) {
        std::perror(path);
        return 1;
    }
    std::printf("%s\n", vantorel::updater::encode_public_key(pair->public_key).c_str());
    return 0;
}

int print_public(const char* path) {
    auto secret = load_secret(path);
    if (!secret) {
        return 1;
    }
    std::printf("%s\n", vantorel::updater::encode_public_key(public_of(*secret)).c_str());
    return 0;
}

int sign(const char* secret_path, const char* package_path) {
    auto secret = load_secret(secret_path);
    if (!secret) {
        return 1;
    }
    auto package = read_all(package_path);
    if (!package) {
        std::fprintf(stderr, "cannot read %s\n", package_path);
        return 1;
    }
    std::span bytes(reinterpret_cast<const std::uint8_t*>(package->data()), package->size());
    const PublicKey public_key = public_of(*secret);
    auto signature = vantorel::updater::sign(*secret, bytes);
    sodium_memzero(secret->key.data(), secret->key.size());
    if (!signature) {
        std::fprintf(stderr, "%s\n", signature.error().message().c_str());
        return 1;
    }
    // Checked against the public half before it is handed out.
    if (auto ok = vantorel::updater::verify(public_key, bytes, *signature); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", signature->c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "generate") {
        return generate(argv[2]);
    }
    if (args.size() == 2 && args[0] == "public") {
        return print_public(argv[2]);
    }
    if (args.size() == 3 && args[0] == "sign") {
        return sign(argv[2], argv[3]);
    }
    return usage();
}
