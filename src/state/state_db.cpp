#include "state/state_db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <system_error>
#include <utility>

#include "state/connection.hpp"
#include "state/local_stamps.hpp"
#include "state/sqlite.hpp"

namespace vantorel::state {

const std::string_view kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS entries (\n"
    "                path          TEXT PRIMARY KEY,\n"
    "                is_dir        INTEGER NOT NULL,\n"
    "                remote_size   INTEGER,\n"
    "                remote_mtime  INTEGER,\n"
    "                local_size    INTEGER,\n"
    "                local_mtime   INTEGER\n"
    "            )";

const std::string_view kUpsertSql =
    "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "             ON CONFLICT(path) DO UPDATE SET\n"
    "                is_dir       = excluded.is_dir,\n"
    "                remote_size  = excluded.remote_size,\n"
    "                remote_mtime = excluded.remote_mtime,\n"
    "                local_size   = excluded.local_size,\n"
    "                local_mtime  = excluded.local_mtime";

namespace {

constexpr std::string_view kDeleteSubtreeSql =
    "DELETE FROM entries WHERE path = ?1 OR substr(CAST(path AS BLOB), 1, ?3) = ?2";
constexpr std::string_view kClearSql = "DELETE FROM entries";
// The marks of uploads begun at the same paths: a mark goes with its row, so that it never
// applies to a later file at the same path.
constexpr std::string_view kDeleteMarksSql =
    "DELETE FROM uploads_begun WHERE path = ?1 OR substr(CAST(path AS BLOB), 1, ?3) = ?2";

AppError poisoned() {
    return AppError::state("state db lock poisoned");
}

}  // namespace

StateDb::StateDb(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection), &poisoned) {}

StateDb::~StateDb() = default;

Result<std::shared_ptr<StateDb>> StateDb::open(const std::filesystem::path& file) {
    auto folder = file.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return fail(
                AppError::state(fmt::format("création de {} : {}", folder.string(), ec.message())));
        }
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    auto connection = std::make_unique<Connection>();
    connection->db.reset(raw);
    if (rc != SQLITE_OK) {
        return fail(raw != nullptr ? sqlite_error(raw) : sqlite_error(rc));
    }
    sqlite3* db = raw;
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) {
        return fail(sqlite_error(db));
    }
    // Where WAL is impossible the former journal mode simply stays, without an error.
    auto mode = first_text(db, "PRAGMA journal_mode = WAL");
    if (!mode) {
        return fail(mode.error());
    }
    // In WAL, NORMAL flushes at checkpoints instead of at every commit: each write is still
    // its own transaction and a crash still leaves the record consistent, while a power cut
    // may only take back the last commits. A row never claims more than that: a downloaded
    // file's data is flushed before it is renamed into place and recorded. A rollback journal
    // keeps the full flushes, which it needs to stay consistent.
    if (*mode == "wal") {
        if (auto normal = execute(db, "PRAGMA synchronous = NORMAL"); !normal) {
            return fail(normal.error());
        }
    }
    if (auto created = execute(db, kCreateTableSql); !created) {
        return fail(created.error());
    }
    if (auto created = create_side_tables(db); !created) {
        return fail(created.error());
    }
    if (auto created = create_local_stamps(db); !created) {
        return fail(created.error());
    }
    return std::shared_ptr<StateDb>(new StateDb(std::move(connection)));
}

Result<std::vector<StateEntry>> StateDb::load_all() {
    auto snapshot = load_snapshot();
    if (!snapshot) {
        return fail(snapshot.error());
    }
    return std::move(snapshot->entries);
}

Result<Snapshot> StateDb::load_snapshot() {
    std::vector<StateEntry> entries;
    auto snapshot = load_snapshot([&entries](const StateRow& row) {
        entries.push_back(StateEntry{std::string(row.path), row.is_dir, row.remote_size,
                                     row.remote_mtime, row.local_size, row.local_mtime,
                                     row.local_detail});
    });
    if (!snapshot) {
        return fail(snapshot.error());
    }
    snapshot->entries = std::move(entries);
    return snapshot;
}

Result<Snapshot> StateDb::load_snapshot(const std::function<void(const StateRow&)>& visit) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    sqlite3* db = (**guard)->db.get();
    auto stmt = prepare(db, kSelectRowsWithStampsSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    Snapshot snapshot;
    snapshot.generation = generation_.load();
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
        auto entry = read_row(stmt->get());
        if (!entry) {
            return fail(entry.error());
        }
        if (auto detail = read_local_stamp(stmt->get(), *entry); !detail) {
            return fail(detail.error());
        }
        visit(*entry);
    }
    if (rc != SQLITE_DONE) {
        return fail(sqlite_error(db));
    }
    if (auto side = read_side_tables(db, snapshot); !side) {
        return fail(side.error());
    }
    return snapshot;
}

namespace {

Status upsert_row(sqlite3* db, const StateEntry& entry) {
    auto stmt = prepare(db, kUpsertSql);
    if (!stmt) {
        return fail(stmt.error());
    }
    sqlite3_stmt* s = stmt->get();
    Status bound = bind_text(db, s, 1, entry.path);
    if (bound) {
        bound = check_bind(db, sqlite3_bind_int64(s, 2, entry.is_dir ? 1 : 0));
    }
    if (bound) {
        bound = bind_optional(db, s, 3, entry.remote_size);
    }
    if (bound) {
        bound = bind_optional(db, s, 4, entry.remote_mtime);
    }
    if (bound) {
        bound = bind_optional(db, s, 5, entry.local_size);
    }
    if (bound) {
        bound = bind_optional(db, s, 6, entry.local_mtime);
    }
    if (!bound) {
        return bound;
    }
    // The row and its stamp's detail go together or not at all.
    if (auto begun = execute(db, "SAVEPOINT row"); !begun) {
        return begun;
    }
    Status done = run(db, s);
    if (done) {
        done = write_local_stamp(db, entry);
    }
    if (!done) {
        (void)execute(db, "ROLLBACK TO row");
    }
    if (auto released = execute(db, "RELEASE row"); !released && done) {
        return released;
    }
    return done;
}

// The row of `path` and the rows below it, then their upload marks and stamps. Autocommit
// statements: when one fails, the deletions before it stay.
Status remove_subtree(sqlite3* db, std::string_view path) {
    if (auto done = delete_subtree(db, kDeleteSubtreeSql, path); !done) {
        return done;
    }
    if (auto done = delete_subtree(db, kDeleteMarksSql, path); !done) {
        return done;
    }
    return remove_local_stamps(db, path);
}

}  // namespace

Status StateDb::upsert(const StateEntry& entry) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    return upsert_row((**guard)->db.get(), entry);
}

Status StateDb::remove(std::string_view path) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    return remove_subtree((**guard)->db.get(), path);
}

Status StateDb::clear() {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    if (auto done = execute((**guard)->db.get(), kClearSql); !done) {
        return done;
    }
    if (auto done = clear_side_tables((**guard)->db.get()); !done) {
        return done;
    }
    if (auto done = clear_local_stamps((**guard)->db.get()); !done) {
        return done;
    }
    // Advanced under the lock, after the rows are gone: a write checked against
    // the former generation can no longer land in the emptied table.
    generation_.fetch_add(1);
    return {};
}

Status StateDb::check_writable() {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    sqlite3* db = (**guard)->db.get();
    // Writing the header's user version back as it is makes SQLite commit a
    // real write transaction without touching a row.
    auto read = prepare(db, "PRAGMA user_version");
    if (!read) {
        return fail(read.error());
    }
    if (sqlite3_step(read->get()) != SQLITE_ROW) {
        return fail(sqlite_error(db));
    }
    const std::int64_t version = sqlite3_column_int64(read->get(), 0);
    read->reset();
    return execute(db, fmt::format("PRAGMA user_version = {}", version));
}

Status StateDb::confirm_local_stamp(std::string_view path, std::int64_t size, std::int64_t mtime) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    return drop_stamp_digest((**guard)->db.get(), path, size, mtime);
}

std::uint64_t StateDb::generation() const {
    return generation_.load();
}

Result<WriteOutcome> StateDb::upsert(const StateEntry& entry, std::uint64_t generation) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    if (generation != generation_.load()) {
        return WriteOutcome::Skipped;
    }
    if (auto done = upsert_row((**guard)->db.get(), entry); !done) {
        return fail(done.error());
    }
    return WriteOutcome::Written;
}

Result<WriteOutcome> StateDb::remove(std::string_view path, std::uint64_t generation) {
    auto guard = connection_.lock();
    if (!guard) {
        return fail(guard.error());
    }
    if (generation != generation_.load()) {
        return WriteOutcome::Skipped;
    }
    if (auto done = remove_subtree((**guard)->db.get(), path); !done) {
        return fail(done.error());
    }
    return WriteOutcome::Written;
}

}  // namespace vantorel::state
