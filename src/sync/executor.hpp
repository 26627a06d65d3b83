#pragma once

#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "state/state_db.hpp"
#include "sync/background.hpp"
#include "sync/conflict.hpp"
#include "sync/decisions.hpp"
#include "sync/events.hpp"
#include "sync/local_path.hpp"
#include "sync/pass.hpp"
#include "sync/transfer.hpp"
#include "webdav/remote_entry.hpp"

namespace vantorel::sync {

// Carries the plan out. Each row written is tied to the context's generation;
// once one is refused the record has been emptied behind the pass (a new root,
// zone, server or account), and the pass stops: its decisions no longer match
// what the program is set to synchronise.
class Executor {
  public:
    Executor(const SyncContext& ctx, const RemoteEntries& remote, const LocalEntries& local,
             const StoredEntries& stored)
        : ctx_(ctx),
          remote_(remote),
          local_(local),
          stored_(stored),
          label_(device_label(ctx.device_name)) {}

    Result<PassOutcome> run(Plan& plan);

  private:
    bool stale() const { return stale_; }
    // A failed step of the item at `path`: the item's own trouble leaves it for
    // the next pass, said once in the log and among what was left out, and the
    // step counts as done; any other failure comes back as it is.
    Status leave_if_its_own(const std::string& path, Status step);
    Status note(Result<state::WriteOutcome> written) {
        if (!written) {
            return fail(written.error());
        }
        if (*written == state::WriteOutcome::Skipped) {
            stale_ = true;
        }
        return {};
    }
    Status record_folder(const std::string& path) {
        state::StateEntry row;
        row.path = path;
        row.is_dir = true;
        return note(ctx_.db->upsert(row, ctx_.generation));
    }
    Status forget(const std::string& path) { return note(ctx_.db->remove(path, ctx_.generation)); }
    Result<std::filesystem::path> local(std::string_view path) const {
        return local_path_for(ctx_.sync_root, ctx_.zone, path);
    }
    void report(ActivityKind kind, std::string_view path) {
        if (ctx_.events) {
            report_activity(*ctx_.events, kind, path);
        }
    }

    // What a write over `path` asks of the server: the listed version, or nothing there.
    webdav::WriteCondition condition_for(std::string_view path) const;
    // Sends the file of `path` over what the listing showed there; false when the server
    // held another version by then and nothing was sent.
    Result<bool> upload(const std::string& path);
    // An upload, reported and counted when the server took it.
    Status upload_reported(const std::string& path);
    // Creates on the server the folders above `path` that it lacks.
    Status create_parents(const std::string& path);

    Status create_locally(const std::string& path);
    Status create_remotely(const std::string& path);
    Status act(const std::string& path, const SyncAction& action);
    // A server item to fetch and where it lands: what a download and a conflict start from.
    struct Fetch {
        webdav::RemoteEntry entry;
        std::filesystem::path target;
    };
    Result<Fetch> fetch_of(const std::string& path) const;
    Status download(const std::string& path);
    // A download whose arrival is being flushed and renamed into place beside
    // the next request.
    struct Placing {
        std::string path;
        std::shared_ptr<Arrival> arrival;
        std::future<Status> placed;
    };
    // Downloads renamed one after the other into one folder, whose names one
    // flush of that folder makes durable: their rows wait for that flush.
    // Open while downloads may join it; closed once its flush is asked for.
    struct Batch {
        std::shared_ptr<DownloadFolder> folder;
        std::vector<Placing> files;
        std::optional<std::future<Status>> names_flushed;
    };
    // Asks for the open batch's folder flush, behind its renames.
    void close_batch();
    // Waits for each closed batch and ends its downloads: their rows, their
    // counts and their activities, in the order of the plan.
    Status settle_closed();
    Status settle_batch(Batch& batch);
    // Closes the open batch and settles every batch.
    Status settle_in_flight();
    // After a failure: waits for what the thread still does and removes the
    // partial files of what did not take its place. No row is written.
    void abandon_in_flight();
    Status complete_download(const std::string& path, Arrival& arrival);
    Status conflict(const std::string& path);
    Result<bool> settle_by_content(const std::string& path, const webdav::RemoteEntry& entry,
                                   const std::filesystem::path& target);
    // Sends the file of a conflict whose server copy was an upload of this device cut short.
    Result<bool> resend(const std::string& path);
    Status delete_local(const std::string& path);
    Status move(const std::string& path, const std::string& from);
    // The local stamp to record for a file moved from `from` to `path`: the walk's, when
    // the file still holds the content the server has under the old name.
    LocalStamp moved_stamp(const std::string& path, const std::string& from) const;
    // One MOVE of a folder whose recorded files all moved into `path`; where the server
    // refuses it, the folders are made and each file is moved on its own.
    Status move_folder(const std::string& path, const std::string& from);
    Status remove_locally(const std::string& path);
    Status remove_remotely(const std::string& path);
    // A server folder this pass meant to delete and keeps, said in the outcome.
    void keep_folder(std::string note);
    Status send_set_aside(std::string_view path, const std::filesystem::path& aside);

    Result<std::string> free_copy_name(const webdav::RemoteEntry& entry,
                                       const std::filesystem::path& target);
    ExpectedLocal expected_at(const std::string& path) const;

    const SyncContext& ctx_;
    const RemoteEntries& remote_;
    const LocalEntries& local_;
    const StoredEntries& stored_;
    std::string label_;
    std::set<std::string> copies_made_;  // drive paths of the copies of this pass
    PassOutcome outcome_;
    bool stale_ = false;
    std::shared_ptr<DownloadFolder> download_folder_;  // of the last download
    std::deque<Batch> batches_;  // in the order of the plan: closed ones, then an open one
    // Started by the first download that uses it; declared last, so that its
    // jobs end before anything they touch goes.
    std::unique_ptr<Background> background_;
    // Set once settling the downloads in flight failed: that failure ends the
    // pass, whichever item's step met it.
    bool in_flight_failed_ = false;
    bool inline_only_ = false;  // no thread could be started: each download placed at once
};

}  // namespace vantorel::sync
