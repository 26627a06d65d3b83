// One sync pass of the real engine in a process of its own, so that a test can
// kill it at any moment as a user's crash or power cut would.
//
//   vantorel_pass_once URL USER PASSWORD ZONE LOCAL_FOLDER RECORD_FILE
//
// Exits 0 when the pass ended without error, 1 otherwise (the error on
// standard error).
#include <cstdio>
#include <memory>

#include "state/state_db.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s URL USER PASSWORD ZONE LOCAL_FOLDER RECORD_FILE\n",
                     argv[0]);
        return 2;
    }
    auto client = vantorel::webdav::WebDavClient::create(argv[1], argv[2], argv[3]);
    auto db = vantorel::state::StateDb::open(argv[6]);
    if (!client || !db) {
        std::fprintf(stderr, "%s\n", (client ? db.error() : client.error()).message().c_str());
        return 1;
    }
    vantorel::sync::SyncContext ctx;
    ctx.client = std::make_shared<vantorel::webdav::WebDavClient>(*client);
    ctx.zone = argv[4];
    ctx.sync_root = argv[5];
    ctx.device_name = "outil";
    ctx.db = *db;
    ctx.generation = (*db)->generation();
    auto outcome = vantorel::sync::sync_pass(ctx);
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
        return 1;
    }
    return 0;
}
