#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "localfs/localfs.hpp"
#include "state/state_db.hpp"
#include "sync/events.hpp"
#include "sync/pass.hpp"
#include "sync/stamp.hpp"
#include "sync/temporaries.hpp"
#include "webdav/client.hpp"
#include "webdav/remote_entry.hpp"

namespace vantorel::sync {

// The stamp of a file as the system describes it (stat, or an examined item), its time
// before 1970 given as 0.
FileStamp stamp_of(const struct stat& st);
FileStamp stamp_of(const localfs::Item& item);

// Follows symbolic links; never fails.
LocalStamp local_file_stamp(const std::filesystem::path& path);

// The stamp of the file open at `fd`, as it is now; none for anything but a regular file
// dated after 1970. An upload takes it before and after sending, to tell whether the bytes
// it read may mix two versions.
LocalStamp open_file_stamp(int fd);

// The stamp an upload's mark says was sent.
FileStamp marked_stamp(const state::UploadMark& mark);

// What a row keeps to confirm its stamp by content (see stamp_unsure): nothing when the
// stamp tells by itself; else a digest of the file's content, read through `fd` (or the
// file at `path`, not following a link) and kept only when the file still bears `stamp`
// once read, or else a digest that no content has, so that the file counts as changed.
std::string digest_for_row(int fd, const FileStamp& stamp);
std::string digest_for_row(const std::filesystem::path& path, const LocalStamp& stamp);
// The digest of what `fd` holds from its start; none when it cannot be read.
std::optional<std::string> content_digest(int fd);

// The item at `path` itself, as the local walk sees it: the size and time of a
// regular file (time 0 before 1970), none for anything else or nothing.
LocalStamp regular_file_stamp(const std::filesystem::path& path);

// The partial file of a download to `target`: its name followed by
// ".vantorel-part", in the same folder.
std::filesystem::path partial_path_for(const std::filesystem::path& target);

// Turns the byte counts of one transfer into progress events, at most one per
// whole percentage (so at most 101 for a transfer of known size).
class ProgressCounter {
  public:
    ProgressCounter(std::string name, Direction direction, std::shared_ptr<SyncEvents> events)
        : name_(std::move(name)), direction_(direction), events_(std::move(events)) {}

    void update(std::uint64_t done, std::optional<std::uint64_t> total);

  private:
    std::string name_;
    Direction direction_;
    std::shared_ptr<SyncEvents> events_;
    std::optional<std::uint64_t> last_percent_;
};

// How the local file at the target looked when the pass decided to download:
// a file of that size and time, or nothing at all.
struct ExpectedLocal {
    bool present = false;
    std::optional<FileStamp> file;  // set when the item was a regular file
};

// What a download did besides bringing the server's version in.
struct DownloadResult {
    state::WriteOutcome row = state::WriteOutcome::Written;
    // Set when a link or a special file stands at the target, or on the way
    // to it: it was left alone, nothing arrived and no row was written.
    bool skipped = false;
    // Set when the local file changed while the server's version was on its
    // way: the local version was renamed to this path beside it instead of
    // being overwritten. The caller sends it to the server.
    std::optional<std::filesystem::path> set_aside;
};

// Gives the conflict-copy file name under which the local version at `target`
// is set aside: a name free both in its local folder and on the server.
using ConflictNamer = std::function<Result<std::string>(const std::filesystem::path& target)>;

// The folder of a download, kept open for the downloads after it in the same
// folder within a pass: reaching it again from the root costs an open for
// each step of the way.
struct DownloadFolder {
    std::filesystem::path path;  // the folder, as the pass names it
    localfs::Folder folder;
    // The same folder open for reading, through which its names are flushed.
    localfs::UniqueFd entries;
};

// A file whose bytes have arrived in its partial file and that has not taken
// its place yet. It holds what placing it needs, so that the flush and the
// rename may run on another thread while the pass sends its next request.
struct Arrival {
    webdav::RemoteEntry entry;
    std::filesystem::path target;
    ExpectedLocal expected;
    std::shared_ptr<DownloadFolder> folder;
    std::string name;          // the target's name in its folder
    std::string partial_name;  // the partial file's name in that folder
    std::unique_ptr<TemporaryInUse> in_use;
    // The partial file, kept open until the arrival has taken its place.
    localfs::UniqueFd file;
    bool data_due = false;  // its bytes still have to be flushed
    std::uint64_t received = 0;
    LocalStamp stamp;       // what arrived, read once flushed
    std::string digest;     // for its row: see digest_for_row
    bool placed = false;    // renamed onto the target
    bool name_due = false;  // renamed, and its folder not flushed since
    bool dropped = false;   // the partial file was removed after a failure
};

// How a download is received: flushed by the client before it answers, or
// left for place_arrival to flush (which may then run on another thread).
enum class FlushAt : std::uint8_t { Receiving, Placing };

// Fetches the entry's file into its partial file beside `target`. `folder`
// is the folder of the previous download, reused when it is the target's own
// and replaced otherwise. None, with a Warn line, when a link or a special
// file stands at the target or on the way to it: nothing was written.
Result<std::optional<Arrival>> receive_download(
    const SyncContext& ctx, const webdav::RemoteEntry& entry, const std::filesystem::path& target,
    const ExpectedLocal& expected, std::shared_ptr<DownloadFolder>& folder, FlushAt flush);

// Whether the target still stands as the walk saw it (nothing there, or the
// same file), so that the arrival may simply take its place.
bool arrival_unopposed(const Arrival& arrival);

// Flushes the arrival's bytes (when still due), reads its stamp and, when the
// target is unopposed, renames it onto the target and flushes the folder, so
// that the new name is on disk before any row claims it. Otherwise it leaves
// the partial file for finish_download. Touches nothing but the arrival and
// its folder: it may run on any thread. On failure the partial file is gone.
Status place_arrival(Arrival& arrival);

// place_arrival without the folder's flush: the new name stays due
// (name_due), for flush_names to make durable with the names of other
// arrivals renamed into the same folder.
Status rename_arrival(Arrival& arrival);

// Flushes, once for all, the folder that holds the arrivals (one folder for
// all of them) whose names rename_arrival left due, then closes their files.
// Touches nothing but those arrivals and their folder: it may run on any thread.
Status flush_names(const std::vector<std::shared_ptr<Arrival>>& arrivals);

// Ends a download once place_arrival has returned: sets the local version
// aside when it changed meanwhile (see sync_download), puts the arrival in
// place if that is still to do, flushes its folder if its name is still due,
// then writes its row.
Result<DownloadResult> finish_download(const SyncContext& ctx, Arrival& arrival,
                                       const ConflictNamer& namer);

// Removes the partial file of an arrival that is not in place.
void discard_arrival(Arrival& arrival);

// Receives the entry's file through its partial file into `target`, then writes
// its row (the walk's remote size and time, the local stamp of what arrived).
// When the local item no longer matches `expected` just before the partial file
// takes its place, the local version is first set aside under the name that
// `namer` gives. On failure the partial file is removed and `target` and the
// row stay as they were.
Result<DownloadResult> sync_download(const SyncContext& ctx, const webdav::RemoteEntry& entry,
                                     const std::filesystem::path& target,
                                     const ExpectedLocal& expected, const ConflictNamer& namer);

// Renames the local item at `target` to `name` in the same folder, never
// replacing what bears that name. False, with a Warn line, when a link or a
// special file stands at `target` or on the way to it: it is left alone.
Result<bool> set_aside_local(const SyncContext& ctx, const std::filesystem::path& target,
                             const std::string& name);

// What an upload did.
struct UploadResult {
    state::WriteOutcome row = state::WriteOutcome::Written;
    // The server's item was no longer the one the pass listed: nothing was sent over it,
    // no row was written, and the next pass decides from a fresh listing.
    bool deferred = false;
    // Deferred because the server holds a lock on the item.
    bool locked = false;
};

// Sends the local file of `drive_path`, only where `condition` holds on the server,
// and records it. Only a regular file reached from the sync root without following a
// link is sent. The local stamp is taken before sending, and recorded as what was sent,
// so that an edit made while the file was on its way counts as a change at the next pass
// instead of as sent. A file that changed while it was read is sent again whole at once
// over the copy it left (a cut piece, or a body that may mix two versions), recognised
// by the tag the server gave it; without a tag that a condition can name, the row of that
// copy makes the next pass send it. A mark of the upload, with that stamp, stays in the
// record while the request is out, so that a later pass can tell a copy this device left
// cut short from someone else's version.
Result<UploadResult> sync_upload(const SyncContext& ctx, std::string_view drive_path,
                                 const webdav::WriteCondition& condition);

// Writes the row of a file that both sides were found to hold with the same
// bytes: the walk's server size and time, and the local file's stamp.
Result<state::WriteOutcome> record_settled(const SyncContext& ctx, const webdav::RemoteEntry& entry,
                                           const FileStamp& local);

// What the server should hold after this device's write: the tag the server
// gave it (or the one it had before a move), else its size.
struct ExpectedRemote {
    std::optional<std::string> etag;
    std::optional<std::uint64_t> size;
};

// Writes the row of a file the server already has: asks the server for its
// size and time, and records `sent` as the local stamp when given (the stamp of
// the content the server is known to hold), else the stamp taken now. When the
// server answers for another version than `expected` (someone wrote in between),
// the row is removed instead: the next pass compares both sides afresh, as for a
// file it never saw, and a version of each becomes a conflict copy.
Result<state::WriteOutcome> record_remote_stat(const SyncContext& ctx, std::string_view drive_path,
                                               std::optional<LocalStamp> sent = std::nullopt,
                                               const ExpectedRemote& expected = {});

}  // namespace vantorel::sync
