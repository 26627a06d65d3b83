#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "sync/events.hpp"

namespace vantorel::webdav {
class WebDavClient;
}
namespace vantorel::state {
class StateDb;
}

namespace vantorel::sync {

// Bounds of one pass, far above any real zone.
struct PassLimits {
    // Server entries of the whole walk: a server whose folders never end would otherwise
    // take all memory.
    std::size_t remote_entries = 10'000'000;
};

// What a run hands to its pass. The pass only reads it; the run keeps it alive
// until the pass returns.
struct SyncContext {
    // The run's own copy of the connected client; every request of the pass
    // goes through it.
    std::shared_ptr<webdav::WebDavClient> client;
    std::filesystem::path sync_root;
    std::string zone;         // drive path of the zone, e.g. "/Mon Drive"
    std::string device_name;  // only used in conflict-copy names
    std::shared_ptr<state::StateDb> db;
    std::shared_ptr<SyncEvents> events;
    // The record's generation read together with the settings above. Every
    // row the pass writes or removes is tied to it, so that a pass still
    // running after the record was emptied (new root, zone, host or account)
    // leaves the emptied record alone.
    std::uint64_t generation = 0;
    PassLimits limits;
};

// The counts of a pass that ended without error.
struct PassOutcome {
    std::vector<std::string> conflicts;  // conflict-copy names, in order of completion
    std::uint64_t downloaded = 0;        // conflicts count here too
    std::uint64_t uploaded = 0;
    std::uint64_t moved = 0;
    std::uint64_t removed = 0;  // local deletions, files and folders
    std::uint64_t pushed = 0;   // deletions on the server, files and folders
    // What the pass could not see and so left alone, each as the sentence
    // that says so; the status never says "À jour" while one is there.
    std::vector<std::string> left_out;

    bool operator==(const PassOutcome&) const = default;
};

// Brings the sync root and the zone into agreement once: lists the zone, walks
// the local folder, compares both with the record, then carries the decisions
// out in a fixed order. Blocking: call it on a worker thread, never on the
// main thread and never while holding a lock. The first failing step ends the
// pass with its error; what the earlier steps did stays done.
Result<PassOutcome> sync_pass(const SyncContext& ctx);

// The failure of a pass that found the record emptied behind it: what it had
// decided belongs to settings that are no longer the program's.
AppError record_reset_during_pass();

}  // namespace vantorel::sync
