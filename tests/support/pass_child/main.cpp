// One sync pass in a process of its own, for the tests that kill the engine midway. Each
// activity is written to standard output as one line, as soon as it happens, so that the test
// can choose the moment of the kill; the outcome's counts end the output.
//
//   vantorel_pass_child URL USER PASSWORD ZONE LOCAL_ROOT RECORD

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "state/state_db.hpp"
#include "sync/events.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"

namespace {

class LineEvents final : public vantorel::sync::SyncEvents {
  public:
    void activity(vantorel::sync::Activity) override {
        // Unbuffered: the line must be out before the next step begins.
        static constexpr char kLine[] = "activity\n";
        (void)::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
    }
    void progress(vantorel::sync::Progress) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s URL USER PASSWORD ZONE LOCAL_ROOT RECORD\n", argv[0]);
        return 2;
    }
    (void)vantorel::log::init({.to_stdout = false, .file = std::nullopt});
    auto client = vantorel::webdav::WebDavClient::create(argv[1], argv[2], argv[3]);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message().c_str());
        return 1;
    }
    auto db = vantorel::state::StateDb::open(argv[6]);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().message().c_str());
        return 1;
    }
    vantorel::sync::SyncContext ctx;
    ctx.client = std::make_shared<vantorel::webdav::WebDavClient>(*client);
    ctx.sync_root = argv[5];
    ctx.zone = argv[4];
    ctx.device_name = "enfant";
    ctx.db = *db;
    ctx.events = std::make_shared<LineEvents>();
    ctx.generation = (*db)->generation();
    auto outcome = vantorel::sync::sync_pass(ctx);
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
        return 1;
    }
    std::printf("downloaded %llu uploaded %llu\n",
                static_cast<unsigned long long>(outcome->downloaded),
                static_cast<unsigned long long>(outcome->uploaded));
    return 0;
}
