#pragma once

// The record's statements on SQLite: preparing, binding, running, and its rows
// read back with the checks of their types and their text.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "state/state_db.hpp"

namespace vantorel::state {

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

AppError sqlite_error(sqlite3* db);
AppError sqlite_error(int code);
Result<StatementPtr> prepare(sqlite3* db, std::string_view sql);
Status check_bind(sqlite3* db, int rc);
Status bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text);
Status bind_optional(sqlite3* db, sqlite3_stmt* stmt, int index,
                     const std::optional<std::int64_t>& value);
// Runs a statement that returns no rows to its end.
Status run(sqlite3* db, sqlite3_stmt* stmt);
Status execute(sqlite3* db, std::string_view sql);
// Runs `sql`, a deletion of the item at a path and of every item below it: ?1 binds the
// path, ?2 the bytes of "path/" as a blob and ?3 their length. Below a folder means
// starting with "folder/" byte for byte: LIKE would fold ASCII case and take /Z/docs/x for
// a child of /Z/Docs, and a text substr would count characters, not bytes.
Status delete_subtree(sqlite3* db, std::string_view sql, std::string_view path);
// The first column of the first row a statement returns, as text (empty without a row).
Result<std::string> first_text(sqlite3* db, std::string_view sql);
// The error of a column holding another storage class than the one read.
AppError wrong_type(int column, const char* name, int type);
// The row under the statement; its path points into the statement's buffer.
Result<StateRow> read_row(sqlite3_stmt* stmt);

}  // namespace vantorel::state
