#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "state/state_db.hpp"
#include "support/sync_dav_server.hpp"
#include "support/sync_tree.hpp"
#include "support/temp_dir.hpp"
#include "sync/pass.hpp"
#include "sync/recording_events.hpp"
#include "webdav/client.hpp"

namespace vantorel::test {

inline constexpr const char* kZone = "/Mon Drive";
inline constexpr const char* kDevice = "Poste:Test";  // label "Poste-Test"

// A real server with the zone folder, an empty local sync root, a fresh
// record and a recording sink, wired into one SyncContext.
class PassBench {
  public:
    explicit PassBench(LocalDavServer::Kind kind);

    bool ready() const { return server_ != nullptr; }
    sync::SyncContext& ctx() { return ctx_; }
    RecordingEvents& events() { return *events_; }
    state::StateDb& db() { return *ctx_.db; }
    LocalDavServer& server() { return *server_; }
    std::filesystem::path db_file() const { return db_dir_.path() / "state.db"; }

    std::filesystem::path server_zone() const { return server_->root() / "Mon Drive"; }
    const std::filesystem::path& local_root() const { return local_root_; }

    Tree server_tree() const { return read_tree(server_zone()); }
    Tree local_tree() const { return read_tree(local_root_); }
    void put_server(const Tree& tree);
    void put_local(const Tree& tree);
    void apply(const Op& op);

    // The record as a reinstall or a deleted state.db leaves it: the file
    // removed and a new one opened in its place.
    void lose_record();
    // Points the context at a server started again on the same folder.
    bool restart_server();
    // Points the context's client at `url`, a proxy in front of this server, with the
    // server's credentials.
    bool reach_through(const std::string& url);
    const std::filesystem::path& db_path() const { return db_path_; }

    Result<sync::PassOutcome> pass();
    // Passes until one does nothing; fails the test after `limit` passes.
    void converge(int limit = 4);

    // Rows of the record by drive path.
    std::map<std::string, state::StateEntry> rows();

  private:
    std::unique_ptr<LocalDavServer> server_;
    TempDir local_dir_;
    TempDir db_dir_;
    std::filesystem::path db_path_;
    std::filesystem::path local_root_;
    std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
    sync::SyncContext ctx_;
};

std::string outcome_text(const sync::PassOutcome& outcome);

}  // namespace vantorel::test
