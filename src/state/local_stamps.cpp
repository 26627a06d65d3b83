/*
 * Keeps the detail of each row's local stamp in local_stamps, keyed by path, beside entries.
 * Writers replace or delete one path's detail, remove a subtree, clear the table, or drop only a
 * digest. Readers join entries to this table through kSelectRowsWithStampsSql; because the join
 * also matches size and mtime, detail taken with another size or second comes back as NULL.
 * read_local_stamp then reads columns 6 to 11 of that query into a row. Statements are prepared on
 * each call through the sqlite.hpp helpers, and the first failure is returned as a Status.
 */
#include "state/local_stamps.hpp"

#include <string>

#include "state/sqlite.hpp"

namespace vantorel::state {

// WITHOUT ROWID stores the rows clustered on the path primary key.
const std::string_view kCreateLocalStampsTableSql =
    "CREATE TABLE IF NOT EXISTS local_stamps (\n"
    "                path      TEXT PRIMARY KEY,\n"
    "                size      INTEGER NOT NULL,\n"
    "                mtime     INTEGER NOT NULL,\n"
    "                mtime_ns  INTEGER NOT NULL,\n"
    "                ctime     INTEGER NOT NULL,\n"
    "                ctime_ns  INTEGER NOT NULL,\n"
    "                device    INTEGER NOT NULL,\n"
    "                inode     INTEGER NOT NULL,\n"
    "                digest    BLOB\n"
    "            ) WITHOUT ROWID";

// The LEFT JOIN keeps every entries row. Columns 0 to 5 come from entries, and the stamp columns
// are NULL when no stamp matches path, size and mtime.
const std::string_view kSelectRowsWithStampsSql =
    "SELECT e.path, e.is_dir, e.remote_size, e.remote_mtime, e.local_size, e.local_mtime,\n"
    "       s.mtime_ns, s.ctime, s.ctime_ns, s.device, s.inode, s.digest\n"
    "  FROM entries AS e LEFT JOIN local_stamps AS s\n"
    "    ON s.path = e.path AND s.size = e.local_size AND s.mtime = e.local_mtime";

namespace {

constexpr std::string_view kWriteSql =
    "INSERT OR REPLACE INTO local_stamps\n"
    "             (path, size, mtime, mtime_ns, ctime, ctime_ns, device, inode, digest)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kDeleteOneSql = "DELETE FROM local_stamps WHERE path = ?1";
// CAST to BLOB makes substr count bytes, not characters, so with prefix "a/" (2 bytes) "a/b"
// matches while "ab" does not. path = ?1 removes the path itself.
constexpr std::string_view kDeleteSubtreeSql =
    "DELETE FROM local_stamps WHERE path = ?1 OR substr(CAST(path AS BLOB), 1, ?3) = ?2";
constexpr std::string_view kClearSql = "DELETE FROM local_stamps";
// The digest is cleared only while size and mtime still match, so a stamp taken since keeps its
// digest.
constexpr std::string_view kDropDigestSql =
    "UPDATE local_stamps SET digest = NULL WHERE path = ?1 AND size = ?2 AND mtime = ?3";

Status delete_one(sqlite3* db, std::string_view path) {
    auto stmt = prepare(db, kDeleteOneSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    if (auto bound = bind_text(db, stmt->get(), 1, path); !bound) {
        return bound;
    }
    return run(db, stmt->get());
}

}  // namespace

Status create_local_stamps(sqlite3* db) {
    return execute(db, kCreateLocalStampsTableSql);
}

// An entry lacking any one of detail, size or mtime has its kept detail deleted instead of
// written.
Status write_local_stamp(sqlite3* db, const StateEntry& entry) {
    if (!entry.local_detail || !entry.local_size || !entry.local_mtime) {
        return delete_one(db, entry.path);
    }
    auto stmt = prepare(db, kWriteSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    sqlite3_stmt* s = stmt->get();
    const LocalDetail& d = *entry.local_detail;
    Status bound = bind_text(db, s, 1, entry.path);
    // Bound in column order to ?2 through ?8; the loop stops at the first failed bind.
    const std::int64_t values[] = {*entry.local_size, *entry.local_mtime, d.mtime_ns, d.ctime,
                                   d.ctime_ns,        d.device,           d.inode};
    for (int k = 0; k < 7 && bound; ++k) {
        bound = check_bind(db, sqlite3_bind_int64(s, k + 2, values[k]));
    }
    if (bound) {
        // An empty digest is stored as NULL, which read_local_stamp reads back as an empty digest.
        // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns.
        bound = check_bind(db, d.digest.empty()
                                   ? sqlite3_bind_null(s, 9)
                                   : sqlite3_bind_blob64(s, 9, d.digest.data(), d.digest.size(),
                                                         SQLITE_TRANSIENT));
    }
    if (!bound) {
        return bound;
    }
    return run(db, s);
}

Status remove_local_stamps(sqlite3* db, std::string_view path) {
    return delete_subtree(db, kDeleteSubtreeSql, path);
}

Status clear_local_stamps(sqlite3* db) {
    return execute(db, kClearSql);
}

Status drop_stamp_digest(sqlite3* db, std::string_view path, std::int64_t size,
                         std::int64_t mtime) {
    auto stmt = prepare(db, kDropDigestSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    sqlite3_stmt* s = stmt->get();
    Status bound = bind_text(db, s, 1, path);
    if (bound) {
        bound = check_bind(db, sqlite3_bind_int64(s, 2, size));
    }
    if (bound) {
        bound = check_bind(db, sqlite3_bind_int64(s, 3, mtime));
    }
    if (!bound) {
        return bound;
    }
    return run(db, s);
}

Status read_local_stamp(sqlite3_stmt* stmt, StateRow& row) {
    // Column 6 is mtime_ns, which the table declares NOT NULL, so NULL here means the join found
    // no matching stamp, and the row is left without detail.
    if (sqlite3_column_type(stmt, 6) == SQLITE_NULL) {
        return {};  // no detail, or one left from a former version of the row
    }
    static constexpr const char* kNames[] = {"mtime_ns", "ctime", "ctime_ns", "device", "inode"};
    LocalDetail detail;
    std::int64_t* fields[] = {&detail.mtime_ns, &detail.ctime, &detail.ctime_ns, &detail.device,
                              &detail.inode};
    // Columns 6 to 10 match kNames and fields by index k. A non-integer value fails with its
    // column number and name, and nothing is written into row.
    for (int k = 0; k < 5; ++k) {
        const int type = sqlite3_column_type(stmt, 6 + k);
        if (type != SQLITE_INTEGER) {
            return fail(wrong_type(6 + k, kNames[k], type));
        }
        *fields[k] = sqlite3_column_int64(stmt, 6 + k);
    }
    // Column 11 may be a blob or NULL. NULL leaves the digest empty, and any other type fails.
    const int digest_type = sqlite3_column_type(stmt, 11);
    if (digest_type == SQLITE_BLOB) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 11));
        detail.digest.assign(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 11)));
    } else if (digest_type != SQLITE_NULL) {
        return fail(wrong_type(11, "digest", digest_type));
    }
    row.local_detail = std::move(detail);
    return {};
}

}  // namespace vantorel::state
