/*
 * Opens the WebDAV client and the state database from positional arguments, for programs that run
 * a sync pass outside the test process.
 */
#include "support/pass_setup.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "state/state_db.hpp"

namespace vantorel::test {

Result<webdav::WebDavClient> client_from_arguments(char** argv) {
    // The argument count is not checked here; callers check argc first.
    return webdav::WebDavClient::create(argv[1], argv[2], argv[3]);
}

Result<sync::SyncContext> pass_from_arguments(char** argv, std::string device_name) {
    auto client = client_from_arguments(argv);
    if (!client) {
        return fail(client.error());
    }
    // Opened only after the client succeeds. Each error is forwarded unchanged.
    auto db = state::StateDb::open(argv[6]);
    if (!db) {
        return fail(db.error());
    }
    sync::SyncContext ctx;
    ctx.client = std::make_shared<webdav::WebDavClient>(std::move(*client));
    ctx.zone = argv[4];
    ctx.sync_root = argv[5];
    ctx.device_name = std::move(device_name);
    ctx.db = *db;
    // The generation is read once, when the database is opened.
    ctx.generation = (*db)->generation();
    return ctx;
}

void quiet_log() {
    (void)log::init({.to_stdout = false, .file = std::nullopt});
}

}  // namespace vantorel::test
