#pragma once

// What the files of the record share behind StateDb's interface: its one
// connection, and the tables that live beside the rows.

#include <sqlite3.h>

#include <memory>

#include "error/app_error.hpp"
#include "state/sqlite.hpp"
#include "state/state_db.hpp"

namespace vantorel::state {

struct StateDb::Connection {
    std::unique_ptr<sqlite3, ConnectionCloser> db;
};

Status create_side_tables(sqlite3* db);
// Empties what a reset empties beside the rows.
Status clear_side_tables(sqlite3* db);
// Adds the root's device and the mount points to a snapshot being read.
Status read_side_tables(sqlite3* db, Snapshot& snapshot);

}  // namespace vantorel::state
