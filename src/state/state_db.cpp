#include "state/state_db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <system_error>
#include <utility>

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

const std::string_view kCreateRootTableSql =
    "CREATE TABLE IF NOT EXISTS sync_root (\n"
    "                id      INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "                device  TEXT NOT NULL\n"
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
constexpr std::string_view kSetAccountSql =
    "INSERT INTO account (id, webdav_url, username) VALUES (1, ?1, ?2)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "                webdav_url = excluded.webdav_url,\n"
    "                username   = excluded.username";

constexpr std::string_view kSelectDeviceSql = "SELECT device FROM sync_root WHERE id = 1";
constexpr std::string_view kSetDeviceSql =
    "INSERT INTO sync_root (id, device) VALUES (1, ?1)\n"
    "             ON CONFLICT(id) DO UPDATE SET device = excluded.device";
constexpr std::string_view kClearDeviceSql = "DELETE FROM sync_root";

constexpr std::string_view kSelectAllSql =
    "SELECT path, is_dir, remote_size, remote_mtime, local_size, local_mtime FROM entries";
constexpr std::string_view kDeleteOneSql = "DELETE FROM entries WHERE path = ?1";
// The rows below a folder: those whose path starts with "folder/", compared
// byte for byte as blobs. LIKE would fold ASCII case and take /Z/docs/x for a
// child of /Z/Docs; a text substr would count characters, not bytes.
constexpr std::string_view kDeleteBelowSql =
    "DELETE FROM entries WHERE substr(CAST(path AS BLOB), 1, ?2) = ?1";
constexpr std::string_view kClearSql = "DELETE FROM entries";

AppError poisoned() {
    return AppError::state("state db lock poisoned");
}

}  // namespace

struct StateDb::Connection {
    std::unique_ptr<sqlite3, ConnectionCloser> db;
};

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
    if (auto created = execute(db, kCreateRootTableSql); !created) {
        return fail(created.error());
    }
    if (auto created = execute(db, kCreateMountTableSql); !created) {
        return fail(created.error());
    }
    if (auto created = execute(db, kCreateUploadsTableSql); !created) {
        return fail(created.error());
    }
    if (auto created = execute(db, kCreateAccountTableSql); !created) {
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
                                     row.remote_mtime, row.local_size, row.local_mtime});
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
    auto stmt = prepare(db, kSelectAllSql);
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
        visit(*entry);
    }
    if (rc != SQLITE_DONE) {
        return fail(sqlite_error(db));
    }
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
        snapshot.root_device.emplace(
            text == nullptr ? "" : text,
            static_cast<std::size_t>(sqlite3_column_bytes(device->get(), 0)));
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
    return run(db, s);
}

// The row of `path`, then the rows below it. Two autocommit statements: when the
// second fails, the first one's deletion stays.
Status remove_subtree(sqlite3* db, std::string_view path) {
    auto one = prepare(db, kDeleteOneSql);
    if (!one) {
        return fail(one.error());
    }
    if (auto bound = bind_text(db, one->get(), 1, path); !bound) {
        return bound;
    }
    if (auto done = run(db, one->get()); !done) {
        return done;
    }
    std::string prefix(path);
    prefix += '/';
    auto below = prepare(db, kDeleteBelowSql);
    if (!below) {
        return fail(below.error());
    }
    if (auto bound = check_bind(db, sqlite3_bind_blob64(below->get(), 1, prefix.data(),
                                                        prefix.size(), SQLITE_TRANSIENT));
        !bound) {
        return bound;
    }
    if (auto bound = check_bind(
            db, sqlite3_bind_int64(below->get(), 2, static_cast<std::int64_t>(prefix.size())));
        !bound) {
        return bound;
    }
    return run(db, below->get());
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
    if (auto done = execute((**guard)->db.get(), kClearDeviceSql); !done) {
        return done;
    }
    if (auto done = execute((**guard)->db.get(), kClearMountsSql); !done) {
        return done;
    }
    if (auto done = execute((**guard)->db.get(), kClearUploadsSql); !done) {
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

Result<WriteOutcome> StateDb::set_root_device(std::string_view device, std::uint64_t generation) {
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
    if (auto done = run(db, stmt->get()); !done) {
        return fail(done.error());
    }
    return WriteOutcome::Written;
}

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
    return std::optional<UploadMark>(UploadMark{sqlite3_column_int64(stmt->get(), 0),
                                                sqlite3_column_int64(stmt->get(), 1),
                                                sqlite3_column_int64(stmt->get(), 2)});
}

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
