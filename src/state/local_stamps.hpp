#pragma once

// The detail of each row's local stamp, in a table of its own beside `entries`, so that
// `entries` stays exactly what other copies of the program read and write.

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include "error/app_error.hpp"
#include "state/state_db.hpp"

namespace vantorel::state {

// The rows with the detail of their stamp, when the detail still belongs to them: it
// names the size and second it was taken with, and a row that a copy of the program
// without it wrote again since holds others. Columns 6 to 11 are the detail's.
extern const std::string_view kSelectRowsWithStampsSql;

Status create_local_stamps(sqlite3* db);
// Writes the detail of `entry`'s stamp, or removes the one kept when it has none.
Status write_local_stamp(sqlite3* db, const StateEntry& entry);
// The detail of `path` and of the paths below it (byte-exact prefix "path/").
Status remove_local_stamps(sqlite3* db, std::string_view path);
Status clear_local_stamps(sqlite3* db);
Status drop_stamp_digest(sqlite3* db, std::string_view path, std::int64_t size, std::int64_t mtime);
// Reads columns 6 to 11 of a row of kSelectRowsWithStampsSql into `row`.
Status read_local_stamp(sqlite3_stmt* stmt, StateRow& row);

}  // namespace vantorel::state
