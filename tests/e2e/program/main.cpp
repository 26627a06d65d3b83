// The program as the end-to-end test of updates runs it: the shipped start-up,
// with the updater's endpoint, public key and certificate authority taken from
// the test's environment, so that a throw-away key pair and a local HTTPS
// server stand in for the release ones. Built a second time as the next
// release (the configuration's version with its minor number raised), which
// is the package that the test serves.

#include <cstdlib>
#include <string>
#include <utility>

#include "lib/run.hpp"

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main() {
    vantorel::lib::StartOptions options;
    options.updater_ca_file = environment("VANTOREL_E2E_CA_FILE");
    options.amend_context = [](vantorel::appconfig::AppContext& context) {
        if (auto endpoint = environment("VANTOREL_E2E_UPDATER_ENDPOINT"); !endpoint.empty()) {
            context.config.updater.endpoints = {endpoint};
        }
        if (auto key = environment("VANTOREL_E2E_UPDATER_PUBKEY"); !key.empty()) {
            context.config.updater.pubkey = key;
        }
#ifdef VANTOREL_E2E_NEXT_RELEASE
        auto& version = context.product.version;
        version.minor += 1;
        version.patch = 0;
        context.config.version = version.to_string();
#endif
    };
    vantorel::lib::run(std::move(options));
}
