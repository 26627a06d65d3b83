#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "state/state_db.hpp"
#include "webdav/remote_entry.hpp"

// The first half of a pass, kept free of any I/O: given what the server, the
// local folder and the record hold, what is to be done.
namespace vantorel::sync {

struct LocalEntry {
    std::uint64_t size = 0;  // 0 for a folder
    std::int64_t mtime = 0;  // whole seconds; 0 for a folder and before 1970
    bool is_dir = false;

    bool operator==(const LocalEntry&) const = default;
};

enum class ActionKind : std::uint8_t {
    Download,
    Upload,
    Conflict,
    DeleteLocal,
    DeleteRemote,
    Move
};

struct SyncAction {
    ActionKind kind = ActionKind::Download;
    std::string from;  // Move only: the file's previous drive path

    bool operator==(const SyncAction&) const = default;
};

using RemoteEntries = std::unordered_map<std::string, webdav::RemoteEntry>;
using LocalEntries = std::unordered_map<std::string, LocalEntry>;
using StoredEntries = std::unordered_map<std::string, state::StateEntry>;
using Actions = std::vector<std::pair<std::string, SyncAction>>;

StoredEntries index_stored_entries(std::vector<state::StateEntry> rows);

// The decision table for one file path; none when nothing is to be done.
std::optional<SyncAction> decide_file(const webdav::RemoteEntry* remote, const LocalEntry* local,
                                      const state::StateEntry* row);

bool remote_changed(const webdav::RemoteEntry& remote, const state::StateEntry& row);
bool local_changed(const LocalEntry& local, const state::StateEntry& row);

// Turns a deleted file and a new local file of the same size and time into one
// Move, when the pair is unambiguous.
void detect_renames(Actions& actions, const LocalEntries& local, const StoredEntries& stored);

std::size_t path_depth(std::string_view path) noexcept;

struct Plan {
    Actions actions;
    std::vector<std::string> folder_rows_to_record;
    std::vector<std::string> folders_to_create_locally;   // fewest "/" first
    std::vector<std::string> folders_to_create_remotely;  // fewest "/" first
    std::vector<std::string> folders_to_remove_locally;   // most "/" first
    std::vector<std::string> folders_to_remove_remotely;  // most "/" first
    std::vector<std::string> folder_rows_to_forget;
    // Rows of files gone from both sides: forgotten, so that a later file at
    // the same path is never taken for the recorded one.
    std::vector<std::string> file_rows_to_forget;
};

// Takes out of `remote` and `stored` every path that a local link or special
// file holds (`held`, keys of the local walk) and every path below one: such a
// path is present locally but not synchronised, so no decision may download
// through it, nor delete anything on either side because the walk did not see
// it. Answers the held paths that had something taken out, in byte order.
std::vector<std::string> hold_back(const std::vector<std::string>& held, RemoteEntries& remote,
                                   StoredEntries& stored);

// Every decision of a pass: file table, rename detection, folder table, sorts.
// Paths are taken in byte order, which keeps a pass reproducible.
Plan plan_pass(const RemoteEntries& remote, const LocalEntries& local, const StoredEntries& stored);

}  // namespace vantorel::sync
