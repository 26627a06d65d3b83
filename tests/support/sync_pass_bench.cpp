/*
 * Builds a complete sync fixture around one real server: the zone folder on the server's disk, a
 * local sync root, a state database and a recording event sink, all wired into one SyncContext
 * that sync_pass runs against. Every server-side write, whether done directly or by a pass, is
 * followed by share(). On any setup failure the constructor leaves server_ null, which ready()
 * reports. The other members dereference server_ and the database without checking, so tests must
 * check ready() first.
 */
#include "support/sync_pass_bench.hpp"

#include <fmt/format.h>

namespace vantorel::test {

namespace fs = std::filesystem;

// Each failed step resets server_ and returns, so a bench that is not ready has no context set up.
PassBench::PassBench(LocalDavServer::Kind kind) : server_(LocalDavServer::start(kind)) {
    if (!server_) {
        return;
    }
    // The zone folder is created on disk before share(), so its permissions are opened along with
    // the rest.
    fs::create_directories(server_zone());
    server_->share();
    local_root_ = local_dir_.path() / "Drive";
    fs::create_directories(local_root_);
    auto client =
        webdav::WebDavClient::create(server_->base_url(), server_->user(), server_->password());
    db_path_ = db_dir_.path() / "state.db";
    auto db = state::StateDb::open(db_path_);
    if (!client || !db) {
        server_.reset();
        return;
    }
    ctx_.client = std::make_shared<webdav::WebDavClient>(*client);
    ctx_.sync_root = local_root_;
    ctx_.zone = kZone;
    ctx_.device_name = kDevice;
    ctx_.db = *db;
    ctx_.events = events_;
    // The generation is read from the database just opened, so the context starts in step with
    // that record.
    ctx_.generation = (*db)->generation();
}

// Only the client is replaced. The record, roots and event sink stay, so the next pass runs on the
// same state but goes through the proxy.
bool PassBench::reach_through(const std::string& url) {
    auto client = webdav::WebDavClient::create(url, server_->user(), server_->password());
    if (!client) {
        return false;
    }
    ctx_.client = std::make_shared<webdav::WebDavClient>(*client);
    return true;
}

void PassBench::lose_record() {
    // The context's handle is released before the files go, so nothing still points at the old
    // database. The -wal, -shm and -journal side files are removed too, so the new open starts
    // from an empty record. fs::remove returns false for a file that does not exist, so missing
    // side files are fine.
    ctx_.db.reset();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::remove(db_path_.string() + suffix);
    }
    auto db = state::StateDb::open(db_path_);
    // On failure, ASSERT_TRUE fails the test and returns from this function early.
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ctx_.db = *db;
    ctx_.generation = (*db)->generation();
}

bool PassBench::restart_server() {
    // A restarted server listens on a new port, so the old client would reach nothing; a new
    // client is built from the new base URL.
    if (!server_->start_again()) {
        return false;
    }
    auto client =
        webdav::WebDavClient::create(server_->base_url(), server_->user(), server_->password());
    if (!client) {
        return false;
    }
    ctx_.client = std::make_shared<webdav::WebDavClient>(*client);
    return true;
}

void PassBench::put_server(const Tree& tree) {
    write_tree(server_zone(), tree);
    // Written files get opened to the server's user at once, before any pass can try to change
    // them.
    server_->share();
}

void PassBench::put_local(const Tree& tree) {
    write_tree(local_root_, tree);
}

void PassBench::apply(const Op& op) {
    test::apply(op, server_zone(), local_root_);
    // Only server-side operations touch the served folder, so only they need share().
    if (op.side == Op::Side::Server) {
        server_->share();
    }
}

Result<sync::PassOutcome> PassBench::pass() {
    auto outcome = sync::sync_pass(ctx_);
    // share() follows every pass, as it follows every direct server-side write. The outcome is
    // returned unchanged, error included.
    server_->share();
    return outcome;
}

// Converged means a pass returned a value equal to a default-constructed PassOutcome. With the
// default limit of 4, a change that needs one download is done by pass one and confirmed by pass
// two; four passes that each do something fail the test.
void PassBench::converge(int limit) {
    for (int i = 0; i < limit; ++i) {
        auto outcome = pass();
        // An error fails the test and returns at once, so the remaining passes are not run.
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        if (*outcome == sync::PassOutcome{}) {
            return;
        }
    }
    FAIL() << "no convergence after " << limit << " passes";
}

std::map<std::string, state::StateEntry> PassBench::rows() {
    std::map<std::string, state::StateEntry> out;
    // A failed load_all yields an empty map, not an error.
    auto all = ctx_.db->load_all();
    if (all) {
        for (auto& row : *all) {
            // The path is copied out first, so the key does not depend on a row that is moved in
            // the same call.
            std::string key = row.path;
            out.emplace(std::move(key), std::move(row));
        }
    }
    return out;
}

// Conflict names are passed through mask_times so the text does not change from run to run. Counts
// are printed in a fixed order.
std::string outcome_text(const sync::PassOutcome& o) {
    std::string conflicts;
    for (const auto& name : o.conflicts) {
        // The ", " separator is added only after the first name, so two conflicts print as "a, b"
        // inside the brackets.
        conflicts += (conflicts.empty() ? "" : ", ") + mask_times(name);
    }
    return fmt::format("down {} up {} moved {} removed {} pushed {} conflicts [{}]", o.downloaded,
                       o.uploaded, o.moved, o.removed, o.pushed, conflicts);
}

}  // namespace vantorel::test
