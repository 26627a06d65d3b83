/*
 * Keeps the tables beside the rows: a single-row sync_root holding the root's device and inode,
 * mount_points keyed by path, uploads_begun keyed by path, and a single-row account. The free
 * functions create, clear and read these tables on a connection their caller already holds.
 * StateDb's methods lock connection_ themselves. Writers that take a generation compare it with
 * generation_ under that lock, and return Skipped without writing when it differs. Reads check
 * each column's SQLite type and fail through wrong_type instead of converting the value.
 */
#include <sqlite3.h>

#include <string>
#include <utility>

#include "state/connection.hpp"
#include "state/sqlite.hpp"
#include "state/state_db.hpp"

// The tables beside the rows: the root's device and inode, the mount points below it,
// the uploads begun, and the account the record belongs to.
namespace vantorel::state {

// CHECK (id = 1) allows at most one row, which the writers always upsert as id 1.
const std::string_view kCreateRootTableSql =
    "CREATE TABLE IF NOT EXISTS sync_root (\n"
    "                id      INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "                device  TEXT NOT NULL,\n"
    "                inode   INTEGER\n"
    "            )";

const std::string_view kCreateMountTableSql =
    "CREATE TABLE IF NOT EXISTS mount_points (\n"
    "                path    TEXT PRIMARY KEY,\n"
    "                device  TEXT NOT NULL\n"
    "            )";

const std::string_view kCreateUploadsTableSql =
    "CREATE TABLE IF NOT EXISTS uploads_begun (\n"
    "                path     TEXT PRIMARY KEY,\n"
    "                size     INTEGER NOT NULL,\n"
    "                mtime    INTEGER NOT NULL,\n"
    "                started  INTEGER NOT NULL\n"
    "            )";

const std::string_view kCreateAccountTableSql =
    "CREATE TABLE IF NOT EXISTS account (\n"
    "                id          INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "                webdav_url  TEXT NOT NULL,\n"
    "                username    TEXT NOT NULL\n"
    "            )";

namespace {

constexpr std::string_view kSelectMountsSql = "SELECT path, device FROM mount_points";
constexpr std::string_view kInsertMountSql =
    "INSERT OR REPLACE INTO mount_points (path, device) VALUES (?1, ?2)";
constexpr std::string_view kClearMountsSql = "DELETE FROM mount_points";

// A repeat mark replaces size and mtime but keeps the earliest start: marks started at 100 and
// then 250 leave 100.
constexpr std::string_view kMarkUploadSql =
    "INSERT INTO uploads_begun (path, size, mtime, started) VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(path) DO UPDATE SET size = excluded.size,\n"
    "                mtime = excluded.mtime, started = min(started, excluded.started)";
constexpr std::string_view kSelectUploadSql =
    "SELECT size, mtime, started FROM uploads_begun WHERE path = ?1";
constexpr std::string_view kClearUploadSql = "DELETE FROM uploads_begun WHERE path = ?1";
constexpr std::string_view kClearUploadsSql = "DELETE FROM uploads_begun";

constexpr std::string_view kSelectAccountSql =
    "SELECT webdav_url, username FROM account WHERE id = 1";
// Upserts the single account row, so setting the account twice leaves only the second values.
constexpr std::string_view kSetAccountSql =
    "INSERT INTO account (id, webdav_url, username) VALUES (1, ?1, ?2)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "                webdav_url = excluded.webdav_url,\n"
    "                username   = excluded.username";

constexpr std::string_view kSelectDeviceSql = "SELECT device, inode FROM sync_root WHERE id = 1";
constexpr std::string_view kSetDeviceSql =
    "INSERT INTO sync_root (id, device, inode) VALUES (1, ?1, ?2)\n"
    "             ON CONFLICT(id) DO UPDATE SET device = excluded.device, inode = excluded.inode";
// A file written before the inode was kept has its table without the column.
constexpr std::string_view kRootColumnsSql = "SELECT name FROM pragma_table_info('sync_root')";
// Run only on a file whose sync_root lacks the column; existing rows get a NULL inode.
constexpr std::string_view kAddInodeSql = "ALTER TABLE sync_root ADD COLUMN inode INTEGER";
constexpr std::string_view kClearDeviceSql = "DELETE FROM sync_root";

}  // namespace

// CREATE TABLE IF NOT EXISTS leaves an older sync_root unchanged, so its columns are read
// afterwards. The inode column is added only when absent, so running this twice adds it once.
Status create_side_tables(sqlite3* db) {
    for (const auto sql : {kCreateRootTableSql, kCreateMountTableSql, kCreateUploadsTableSql,
                           kCreateAccountTableSql}) {
        if (auto created = execute(db, sql); !created) {
            return created;
        }
    }
    auto columns = prepare(db, kRootColumnsSql);
    if (!columns) {
        return fail(columns.error());
    }
    int rc;
    // Returns as soon as a column named "inode" is seen. Otherwise the loop ends at the first step
    // that yields no row.
    while ((rc = sqlite3_step(columns->get())) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns->get(), 0));
        if (name != nullptr && std::string_view(name) == "inode") {
            return {};
        }
    }
    // A failing step reports the error instead of adding a column that may already exist.
    if (rc != SQLITE_DONE) {
        return fail(sqlite_error(db));
    }
    return execute(db, kAddInodeSql);
}

// Runs each DELETE on its own, stopping at the first failure and returning its status.
Status clear_side_tables(sqlite3* db) {
    // The account outlives a reset: it says whose the chosen folder and zone are.
    for (const auto sql : {kClearDeviceSql, kClearMountsSql, kClearUploadsSql}) {
        if (auto done = execute(db, sql); !done) {
            return done;
        }
    }
    return {};
}

// A missing sync_root row leaves root_device and root_inode unset, and a NULL inode leaves only
// root_inode unset. Mount points are appended in the order SQLite returns them.
Status read_side_tables(sqlite3* db, Snapshot& snapshot) {
    int rc;
    auto device = prepare(db, kSelectDeviceSql);
    if (!device) {
        return fail(device.error());
    }
    rc = sqlite3_step(device->get());
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(device->get(), 0) != SQLITE_TEXT) {
            return fail(wrong_type(0, "device", sqlite3_column_type(device->get(), 0)));
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(device->get(), 0));
        // The length comes from sqlite3_column_bytes, so the whole stored text is kept, not just
        // the part up to a first NUL.
        snapshot.root_device.emplace(
            text == nullptr ? "" : text,
            static_cast<std::size_t>(sqlite3_column_bytes(device->get(), 0)));
        const int inode_type = sqlite3_column_type(device->get(), 1);
        if (inode_type == SQLITE_INTEGER) {
            // Kept in SQLite's signed integer, bit for bit.
            snapshot.root_inode =
                static_cast<std::uint64_t>(sqlite3_column_int64(device->get(), 1));
        } else if (inode_type != SQLITE_NULL) {
            return fail(wrong_type(1, "inode", inode_type));
        }
    } else if (rc != SQLITE_DONE) {
        return fail(sqlite_error(db));
    }
    auto mounts = prepare(db, kSelectMountsSql);
    if (!mounts) {
        return fail(mounts.error());
    }
    while ((rc = sqlite3_step(mounts->get())) == SQLITE_ROW) {
        for (int column = 0; column < 2; ++column) {
            if (sqlite3_column_type(mounts->get(), column) != SQLITE_TEXT) {
                // Both columns must be text; the error names the column that is not.
                return fail(wrong_type(column, column == 0 ? "path" : "device",
                                       sqlite3_column_type(mounts->get(), column)));
            }
        }
        const auto text = [&](int column) {
            return std::string(
                reinterpret_cast<const char*>(sqlite3_column_text(mounts->get(), column)),
                static_cast<std::size_t>(sqlite3_column_bytes(mounts->get(), column)));
        };
        snapshot.mount_points.emplace_back(text(0), text(1));
    }
    if (rc != SQLITE_DONE) {
        return fail(sqlite_error(db));
    }
    return {};
}

// The generation is compared while the connection lock is held, and a stale generation writes
// nothing.
Result<WriteOutcome> StateDb::set_root_device(std::string_view device, std::uint64_t generation,
                                              std::optional<std::uint64_t> inode) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    if (generation != generation_.load()) {
        return WriteOutcome::Skipped;
    }
    sqlite3* db = (**guard)->db.get();
    auto stmt = prepare(db, kSetDeviceSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    if (auto bound = bind_text(db, stmt->get(), 1, device); !bound) {
        return fail(bound.error());
    }
    std::optional<std::int64_t> stored;
    if (inode) {
        // The cast keeps the bits: an inode of 2^64 − 1 is stored as −1 and comes back as 2^64 − 1
        // through the reverse cast in read_side_tables.
        stored = static_cast<std::int64_t>(*inode);
    }
    if (auto bound = bind_optional(db, stmt->get(), 2, stored); !bound) {
        return fail(bound.error());
    }
    if (auto done = run(db, stmt->get()); !done) {
        return fail(done.error());
    }
    return WriteOutcome::Written;
}

// Replaces the whole set in one BEGIN IMMEDIATE transaction, deleting every mount point and then
// inserting the given ones. An empty vector therefore leaves the table empty.
Result<WriteOutcome> StateDb::set_mount_points(
    const std::vector<std::pair<std::string, std::string>>& mounts, std::uint64_t generation) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    if (generation != generation_.load()) {
        return WriteOutcome::Skipped;
    }
    sqlite3* db = (**guard)->db.get();
    if (auto begun = execute(db, "BEGIN IMMEDIATE"); !begun) {
        return fail(begun.error());
    }
    auto written = [&]() -> Status {
        if (auto done = execute(db, kClearMountsSql); !done) {
            return done;
        }
        for (const auto& [path, device] : mounts) {
            auto stmt = prepare(db, kInsertMountSql);
            if (!stmt) {
                return fail(stmt.error());
            }
            if (auto bound = bind_text(db, stmt->get(), 1, path); !bound) {
                return bound;
            }
            if (auto bound = bind_text(db, stmt->get(), 2, device); !bound) {
                return bound;
            }
            if (auto done = run(db, stmt->get()); !done) {
                return done;
            }
        }
        return execute(db, "COMMIT");
    }();
    // Any failure, the COMMIT included, rolls back, so the previous set stays. The ROLLBACK result
    // is ignored and the first error is returned.
    if (!written) {
        (void)execute(db, "ROLLBACK");
        return fail(written.error());
    }
    return WriteOutcome::Written;
}

Result<WriteOutcome> StateDb::mark_upload(std::string_view path, const UploadMark& mark,
                                          std::uint64_t generation) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    // A stale generation writes no mark.
    if (generation != generation_.load()) {
        return WriteOutcome::Skipped;
    }
    sqlite3* db = (**guard)->db.get();
    auto stmt = prepare(db, kMarkUploadSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    sqlite3_stmt* st = stmt->get();
    Status bound = bind_text(db, st, 1, path);
    if (bound) {
        bound = check_bind(db, sqlite3_bind_int64(st, 2, mark.size));
    }
    if (bound) {
        bound = check_bind(db, sqlite3_bind_int64(st, 3, mark.mtime));
    }
    if (bound) {
        bound = check_bind(db, sqlite3_bind_int64(st, 4, mark.started));
    }
    if (!bound) {
        return fail(bound.error());
    }
    if (auto done = run(db, st); !done) {
        return fail(done.error());
    }
    return WriteOutcome::Written;
}

Result<std::optional<UploadMark>> StateDb::upload_mark(std::string_view path) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    sqlite3* db = (**guard)->db.get();
    auto stmt = prepare(db, kSelectUploadSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    if (auto bound = bind_text(db, stmt->get(), 1, path); !bound) {
        return fail(bound.error());
    }
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) {
        return std::optional<UploadMark>();
    }
    if (rc != SQLITE_ROW) {
        return fail(sqlite_error(db));
    }
    // The three columns map in order to size, mtime and started.
    return std::optional<UploadMark>(UploadMark{sqlite3_column_int64(stmt->get(), 0),
                                                sqlite3_column_int64(stmt->get(), 1),
                                                sqlite3_column_int64(stmt->get(), 2)});
}

// Takes no generation, so it deletes the mark whatever generation_ holds; a path without a mark is
// no error.
Status StateDb::clear_upload_mark(std::string_view path) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    sqlite3* db = (**guard)->db.get();
    auto stmt = prepare(db, kClearUploadSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    if (auto bound = bind_text(db, stmt->get(), 1, path); !bound) {
        return bound;
    }
    return run(db, stmt->get());
}

// No row gives an empty optional. Both columns must be text and are copied whole by their byte
// length.
Result<std::optional<Account>> StateDb::account() {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    sqlite3* db = (**guard)->db.get();
    auto stmt = prepare(db, kSelectAccountSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) {
        return std::optional<Account>();
    }
    if (rc != SQLITE_ROW) {
        return fail(sqlite_error(db));
    }
    Account found;
    for (int column = 0; column < 2; ++column) {
        const int type = sqlite3_column_type(stmt->get(), column);
        if (type != SQLITE_TEXT) {
            return fail(wrong_type(column, column == 0 ? "webdav_url" : "username", type));
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), column));
        (column == 0 ? found.webdav_url : found.username)
            .assign(text == nullptr ? "" : text,
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), column)));
    }
    return std::optional<Account>(std::move(found));
}

// Takes no generation, and the row survives clear_side_tables, so a set account stays until it is
// set again.
Status StateDb::set_account(const Account& account) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    sqlite3* db = (**guard)->db.get();
    auto stmt = prepare(db, kSetAccountSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    if (auto bound = bind_text(db, stmt->get(), 1, account.webdav_url); !bound) {
        return bound;
    }
    if (auto bound = bind_text(db, stmt->get(), 2, account.username); !bound) {
        return bound;
    }
    return run(db, stmt->get());
}

}  // namespace vantorel::state
