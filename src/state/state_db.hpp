#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "concurrency/guarded.hpp"
#include "error/app_error.hpp"

struct sqlite3;

namespace vantorel::state {

// What the file system gave of a local file beyond its size and second, kept beside its row
// in a table of its own: the nanoseconds of its modification time, its change time, and its
// identity (device and inode), which a rename keeps.
struct LocalDetail {
    std::int64_t mtime_ns = 0;
    std::int64_t ctime = 0;
    std::int64_t ctime_ns = 0;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    // Set when the stamp cannot tell an edit made within its own second: a digest of the
    // content it stands for, against which that content is confirmed at the next pass.
    std::string digest;

    bool operator==(const LocalDetail&) const = default;
};

// One row of the record: how a drive path looked on both sides after the last pass.
struct StateEntry {
    std::string path;
    bool is_dir = false;
    std::optional<std::int64_t> remote_size;
    std::optional<std::int64_t> remote_mtime;
    std::optional<std::int64_t> local_size;
    std::optional<std::int64_t> local_mtime;
    // None for a row written before the detail was kept, or by a copy of the program that
    // does not keep it: such a row compares on size and second alone.
    std::optional<LocalDetail> local_detail = std::nullopt;

    bool operator==(const StateEntry&) const = default;
};

// A row as read from the file, its path valid only while it is handed over.
struct StateRow {
    std::string_view path;
    bool is_dir = false;
    std::optional<std::int64_t> remote_size;
    std::optional<std::int64_t> remote_mtime;
    std::optional<std::int64_t> local_size;
    std::optional<std::int64_t> local_mtime;
    std::optional<LocalDetail> local_detail = std::nullopt;
};

// The account the record and the choice of folder and zone belong to: the
// drive's address and the user name it was signed in with.
struct Account {
    std::string webdav_url;
    std::string username;

    bool operator==(const Account&) const = default;
};

// Whether a write bound to a generation took place.
enum class WriteOutcome { Written, Skipped };

// An upload that began and is not known to have ended: the local stamp it sent and when
// its request left (Unix seconds).
struct UploadMark {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t started = 0;

    bool operator==(const UploadMark&) const = default;
};

// Every row together with the generation they belong to.
struct Snapshot {
    std::vector<StateEntry> entries;
    std::uint64_t generation = 0;
    // The device the sync root was on when the rows were written, if known.
    std::optional<std::string> root_device;
    // The sync root folder's own inode then, if known.
    std::optional<std::uint64_t> root_inode;
    // The folders below the root that were mount points (another device than
    // the folder above them) when the rows were written: (path, device).
    std::vector<std::pair<std::string, std::string>> mount_points;
};

// The SQLite file state.db: one connection for the whole process, shared by
// std::shared_ptr, every call holding its lock for its own statements only.
//
// A reset (`clear`) does not wait for a pass already running. Each successful
// clear therefore starts a new generation; a pass takes the generation before
// it reads the record and writes with the overloads that take it, which write
// nothing once the record has been emptied behind its back.
class StateDb {
  public:
    // Creates the file's folder when missing, opens (or creates) the file in
    // WAL mode and makes sure the table exists.
    static Result<std::shared_ptr<StateDb>> open(const std::filesystem::path& file);

    ~StateDb();
    StateDb(const StateDb&) = delete;
    StateDb& operator=(const StateDb&) = delete;

    Result<std::vector<StateEntry>> load_all();
    // The rows and the generation, read under one holding of the lock.
    Result<Snapshot> load_snapshot();
    // The same, each row handed to `visit` as it is read rather than kept, so
    // that a caller indexing the record never holds it twice; `entries` stays
    // empty.
    Result<Snapshot> load_snapshot(const std::function<void(const StateRow&)>& visit);

    Status upsert(const StateEntry& entry);
    // Drops the digest of a row's local stamp once its content was confirmed and its second
    // is past: the stamp tells from then on. Only while the row still holds `size` and
    // `mtime`, so that a row written again since keeps its own.
    Status confirm_local_stamp(std::string_view path, std::int64_t size, std::int64_t mtime);
    // Deletes the row of `path` and the rows below it (byte-exact prefix "path/"), with
    // their upload marks.
    Status remove(std::string_view path);
    // Deletes every row and starts a new generation.
    Status clear();

    // Commits a write that changes nothing, so that a file that can only be
    // read (read-only, immutable, on a read-only mount) or a full disk shows
    // before any work depends on a row being written. State on failure.
    Status check_writable();

    std::uint64_t generation() const;
    // As above, but only while `generation` is still current; Skipped otherwise.
    Result<WriteOutcome> upsert(const StateEntry& entry, std::uint64_t generation);
    Result<WriteOutcome> remove(std::string_view path, std::uint64_t generation);
    // Upload marks live in a table of their own beside the rows, emptied with them. A mark
    // made again before the last one was cleared keeps the earlier start: what the server
    // holds may be left from either attempt.
    Result<WriteOutcome> mark_upload(std::string_view path, const UploadMark& mark,
                                     std::uint64_t generation);
    Result<std::optional<UploadMark>> upload_mark(std::string_view path);
    Status clear_upload_mark(std::string_view path);
    // Remembers the device of the sync root, and its folder's inode when given, beside the
    // rows; emptied with them.
    Result<WriteOutcome> set_root_device(std::string_view device, std::uint64_t generation,
                                         std::optional<std::uint64_t> inode = std::nullopt);
    // Replaces the mount points below the root (drive path, device); emptied with the rows.
    Result<WriteOutcome> set_mount_points(
        const std::vector<std::pair<std::string, std::string>>& mounts, std::uint64_t generation);

    // The account last signed in, kept apart from the rows and never emptied
    // with them: after a sign-out it still tells whose the chosen folder and
    // zone are. None before the first sign-in that recorded one.
    Result<std::optional<Account>> account();
    Status set_account(const Account& account);

    struct Connection;

  private:
    explicit StateDb(std::unique_ptr<Connection> connection);

    concurrency::Guarded<std::unique_ptr<Connection>> connection_;
    std::atomic<std::uint64_t> generation_{0};
};

// The table's definition and the upsert, as stored in the file's schema.
extern const std::string_view kCreateTableSql;
extern const std::string_view kUpsertSql;
// A table of its own for the root's device, so that `entries` stays exactly
// what other copies of the program read and write.
extern const std::string_view kCreateRootTableSql;
extern const std::string_view kCreateMountTableSql;
extern const std::string_view kCreateUploadsTableSql;
extern const std::string_view kCreateAccountTableSql;
extern const std::string_view kCreateLocalStampsTableSql;

}  // namespace vantorel::state
