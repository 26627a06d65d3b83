#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/state_db.hpp"
#include "sync/stamp.hpp"
#include "webdav/remote_entry.hpp"

// The first half of a pass, kept free of any I/O: given what the server, the
// local folder and the record hold, what is to be done.
namespace vantorel::sync {

struct LocalEntry {
    std::uint64_t size = 0;  // 0 for a folder
    std::int64_t mtime = 0;  // whole seconds; 0 for a folder and before 1970
    bool is_dir = false;
    // Set by the pass when the content of a file whose stamp could not tell was found to
    // differ from the one recorded: the file counts as changed.
    bool edited = false;
    // Files only: the rest of the stamp (see FileStamp); the device kept in 32 bits, which
    // hold every device number Linux gives.
    std::uint32_t mtime_ns = 0;
    std::uint32_t ctime_ns = 0;
    std::uint32_t device = 0;
    std::int64_t ctime = 0;
    std::uint64_t inode = 0;

    LocalEntry() = default;
    LocalEntry(std::uint64_t size_, std::int64_t mtime_, bool is_dir_)
        : size(size_), mtime(mtime_), is_dir(is_dir_) {}
    // A file of that stamp (its time 0 before 1970).
    explicit LocalEntry(const FileStamp& stamp);

    FileStamp stamp() const;
    std::uint64_t detail() const noexcept {
        return fold_detail(mtime_ns, ctime_ns, ctime, device, inode);
    }
    std::uint64_t identity() const noexcept { return fold_identity(device, inode); }

    bool operator==(const LocalEntry&) const = default;
};

// Bytes of the paths of a pass, each kept once. A view it gave stays valid as
// long as the pool, wherever the pool's owners are moved.
class PathPool {
  public:
    std::string_view keep(std::string_view path);

  private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
};

// A server item as a pass holds it: what a decision, a download or a conflict
// copy needs, the path being the table's key. The server's name is kept by the
// table, and only where it differs from the path's last segment.
class RemoteItem {
  public:
    RemoteItem() = default;
    explicit RemoteItem(const webdav::RemoteEntry& entry);

    bool is_dir() const noexcept { return (flags_ & kDir) != 0; }
    std::optional<std::uint64_t> size() const;
    std::optional<std::int64_t> last_modified() const;
    // The strong entity tag of the listing, empty when the server gave none (or a weak one).
    std::string_view etag() const noexcept { return etag_; }
    // `tag` must have come from the pass's pool.
    void set_etag(std::string_view tag) noexcept { etag_ = tag; }
    // Whether the server gave a name other than the path's last segment.
    bool named() const noexcept { return (flags_ & kNamed) != 0; }
    void set_named() noexcept { flags_ |= kNamed; }
    // The place of the item among those of its walk, so that a walk that listed a path twice
    // can keep the later one without a stable sort's buffer.
    std::uint32_t order() const noexcept { return order_; }
    void set_order(std::uint32_t order) noexcept { order_ = order; }

  private:
    static constexpr std::uint8_t kDir = 1, kSize = 2, kModified = 4, kNamed = 8;
    std::uint64_t size_ = 0;
    std::int64_t modified_ = 0;
    std::string_view etag_;
    std::uint8_t flags_ = 0;
    std::uint32_t order_ = 0;  // in what the flags leave of the item's size
};

// A row of the record as a pass holds it, the path being the table's key.
class StoredItem {
  public:
    StoredItem() = default;
    explicit StoredItem(const state::StateRow& row);
    explicit StoredItem(const state::StateEntry& row);

    bool is_dir() const noexcept { return is_dir_; }
    std::optional<std::int64_t> remote_size() const { return field(0); }
    std::optional<std::int64_t> remote_mtime() const { return field(1); }
    std::optional<std::int64_t> local_size() const { return field(2); }
    std::optional<std::int64_t> local_mtime() const { return field(3); }
    // Whether the row keeps the detail of its local stamp (rows written before do not).
    bool detailed() const noexcept { return (present_ & kDetailed) != 0; }
    // The detail folded as LocalEntry::detail folds it, the nanoseconds of the local
    // modification time, and the file's identity; 0 without the detail.
    std::uint64_t detail() const noexcept { return detail_; }
    std::uint32_t mtime_ns() const noexcept { return mtime_ns_; }
    std::uint64_t identity() const noexcept { return identity_; }
    // Whether the local stamp could not tell an edit within its second: the content is
    // confirmed against the digest kept with the row before the file counts as unchanged.
    bool unsure() const noexcept { return (present_ & kUnsure) != 0; }

  private:
    static constexpr std::uint8_t kDetailed = 16, kUnsure = 32;
    std::optional<std::int64_t> field(int k) const;
    std::int64_t values_[4]{};
    std::uint64_t detail_ = 0;
    std::uint64_t identity_ = 0;
    std::uint32_t mtime_ns_ = 0;
    std::uint8_t present_ = 0;
    bool is_dir_ = false;
};

// The items of one side of a pass, sorted by path in byte order: a pass walks
// them in that order and looks up the few paths it acts on. The paths live in
// a pool that the tables of one pass share, so that a path seen on several
// sides is held once.
template <class Item>
class PathTable {
  public:
    using value_type = std::pair<std::string_view, Item>;
    using const_iterator = typename std::deque<value_type>::const_iterator;

    // Gathers a table in any order; the last item added for a path wins.
    class Builder {
      public:
        explicit Builder(std::shared_ptr<PathPool> pool) : pool_(std::move(pool)) {}
        // `path` must have come from the pool (see keep).
        void add_kept(std::string_view path, Item item) {
            items_.emplace_back(path, std::move(item));
        }
        void add(std::string_view path, Item item) { add_kept(pool_->keep(path), std::move(item)); }
        // The view of `path` in the pool, taken from `other` when it holds it.
        template <class Other>
        std::string_view keep(std::string_view path, const PathTable<Other>& other) {
            if (const auto kept = other.key_of(path)) {
                return *kept;
            }
            return pool_->keep(path);
        }
        std::string_view keep(std::string_view path) { return pool_->keep(path); }
        void clear() { items_.clear(); }
        PathTable finish() && {
            std::stable_sort(items_.begin(), items_.end(), by_path);
            return std::move(*this).seal();
        }
        // The same for items whose paths were all different (the rows of the
        // record, the items of a walk), sorted in place: a stable sort would
        // hold half the table again while it works.
        PathTable finish_distinct() && {
            std::sort(items_.begin(), items_.end(), by_path);
            return std::move(*this).seal();
        }
        // The same as finish for items that tell their order of addition (`order(item)`):
        // sorted in place too.
        template <class Order>
        PathTable finish_in_order(Order order) && {
            std::sort(items_.begin(), items_.end(),
                      [&order](const value_type& a, const value_type& b) {
                          return a.first != b.first ? a.first < b.first
                                                    : order(a.second) < order(b.second);
                      });
            return std::move(*this).seal();
        }

      private:
        static bool by_path(const value_type& a, const value_type& b) { return a.first < b.first; }
        PathTable seal() && {
            // Of equal paths, the last one added stays.
            auto kept = items_.begin();
            for (auto it = items_.begin(); it != items_.end(); ++it) {
                const auto next = std::next(it);
                if (next != items_.end() && next->first == it->first) {
                    continue;
                }
                if (kept != it) {
                    *kept = std::move(*it);
                }
                ++kept;
            }
            items_.erase(kept, items_.end());
            items_.shrink_to_fit();
            return PathTable(std::move(pool_), std::move(items_));
        }

        std::shared_ptr<PathPool> pool_;
        std::deque<value_type> items_;
    };

    PathTable() : pool_(std::make_shared<PathPool>()) {}

    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }

    const Item* find(std::string_view path) const {
        const auto it = lower(path);
        return it != items_.end() && it->first == path ? &it->second : nullptr;
    }
    Item* find(std::string_view path) { return const_cast<Item*>(std::as_const(*this).find(path)); }
    bool contains(std::string_view path) const { return find(path) != nullptr; }
    // The table's own view of `path`, when it holds it.
    std::optional<std::string_view> key_of(std::string_view path) const {
        const auto it = lower(path);
        if (it != items_.end() && it->first == path) {
            return it->first;
        }
        return std::nullopt;
    }

    // Removes the items `drop` is true for; the order of the rest stays.
    template <class Pred>
    std::size_t erase_if(Pred drop) {
        return std::erase_if(items_, drop);
    }

  protected:
    PathTable(std::shared_ptr<PathPool> pool, std::deque<value_type> items)
        : pool_(std::move(pool)), items_(std::move(items)) {}
    const std::shared_ptr<PathPool>& pool() const noexcept { return pool_; }

  private:
    const_iterator lower(std::string_view path) const {
        return std::lower_bound(
            items_.begin(), items_.end(), path,
            [](const value_type& item, std::string_view p) { return item.first < p; });
    }

    std::shared_ptr<PathPool> pool_;
    std::deque<value_type> items_;
};

class RemoteEntries : public PathTable<RemoteItem> {
  public:
    class Builder {
      public:
        explicit Builder(std::shared_ptr<PathPool> pool) : items_(pool), pool_(std::move(pool)) {}
        // `shared`, when given, is the entry's path held elsewhere (by the local table of the
        // same pass), which outlives the table: its bytes are not kept again.
        void add(const webdav::RemoteEntry& entry, std::string_view shared = {});
        void clear() {
            items_.clear();
            names_.clear();
            added_ = 0;
        }
        RemoteEntries finish() &&;

      private:
        PathTable<RemoteItem>::Builder items_;
        std::shared_ptr<PathPool> pool_;
        std::vector<std::pair<std::string_view, std::string_view>> names_;
        std::uint32_t added_ = 0;
    };

    RemoteEntries() = default;
    // A small table, e.g. in a test.
    RemoteEntries(std::initializer_list<std::pair<std::string_view, webdav::RemoteEntry>> items);

    // The server's name of the item at `path`.
    std::string_view name_of(std::string_view path) const;
    // The item at `path` as the server described it; none when not held.
    std::optional<webdav::RemoteEntry> entry_at(std::string_view path) const;

  private:
    RemoteEntries(PathTable<RemoteItem> items,
                  std::vector<std::pair<std::string_view, std::string_view>> names)
        : PathTable<RemoteItem>(std::move(items)), names_(std::move(names)) {}
    // (path, name) for the items whose name is not their last segment, sorted by path.
    std::vector<std::pair<std::string_view, std::string_view>> names_;
};

class LocalEntries : public PathTable<LocalEntry> {
  public:
    LocalEntries() = default;
    LocalEntries(PathTable<LocalEntry> items) : PathTable<LocalEntry>(std::move(items)) {}
    LocalEntries(std::initializer_list<std::pair<std::string_view, LocalEntry>> items);
};

class StoredEntries : public PathTable<StoredItem> {
  public:
    StoredEntries() = default;
    StoredEntries(PathTable<StoredItem> items) : PathTable<StoredItem>(std::move(items)) {}
    StoredEntries(std::initializer_list<std::pair<std::string_view, state::StateEntry>> items);
};

enum class ActionKind : std::uint8_t {
    Download,
    Upload,
    Conflict,
    DeleteLocal,
    DeleteRemote,
    Move
};

struct SyncAction {
    ActionKind kind = ActionKind::Download;
    std::string from;  // Move only: the file's previous drive path

    bool operator==(const SyncAction&) const = default;
};

using Actions = std::vector<std::pair<std::string, SyncAction>>;

StoredEntries index_stored_entries(std::vector<state::StateEntry> rows);

// The decision table for one file path; none when nothing is to be done.
std::optional<SyncAction> decide_file(const RemoteItem* remote, const LocalEntry* local,
                                      const StoredItem* row);

bool remote_changed(const RemoteItem& remote, const StoredItem& row);
bool local_changed(const LocalEntry& local, const StoredItem& row);

// Turns a deleted file and a new local file into one Move: the same file when both
// have its identity (device and inode, which a rename keeps) and its size and time to
// the nanosecond, however many files share that size and second; else, for rows written
// before identities were kept, a file of the same size and time, when the pair is
// unambiguous.
void detect_renames(Actions& actions, const LocalEntries& local, const StoredEntries& stored);

std::size_t path_depth(std::string_view path) noexcept;

struct Plan {
    Actions actions;
    std::vector<std::string> folder_rows_to_record;
    std::vector<std::string> folders_to_create_locally;   // fewest "/" first
    std::vector<std::string> folders_to_create_remotely;  // fewest "/" first
    std::vector<std::string> folders_to_remove_locally;   // most "/" first
    std::vector<std::string> folders_to_remove_remotely;  // most "/" first
    std::vector<std::string> folder_rows_to_forget;
    // Rows of files gone from both sides: forgotten, so that a later file at
    // the same path is never taken for the recorded one.
    std::vector<std::string> file_rows_to_forget;

    // Nothing to carry out, nor any row to write.
    bool empty() const noexcept {
        return actions.empty() && folder_rows_to_record.empty() &&
               folders_to_create_locally.empty() && folders_to_create_remotely.empty() &&
               folders_to_remove_locally.empty() && folders_to_remove_remotely.empty() &&
               folder_rows_to_forget.empty() && file_rows_to_forget.empty();
    }
};

// Turns the moves of every file the record knows below a folder gone locally, all into
// one new local folder at the same places, into one Move of the folder, ahead of the
// other actions, when the server holds nothing below the old folder that the record does
// not know, and the new folder holds no folder the old one did not: the folders then
// neither need creating on the server nor removing from it.
void detect_folder_moves(Plan& plan, const RemoteEntries& remote, const LocalEntries& local,
                         const StoredEntries& stored);

// Takes out of the three tables every path that is held (a local link or
// special file, an item that could not be read, a volume that is not there)
// and every path below one: such a path is present but not synchronised, so no
// decision may download through it, nor delete anything on either side
// because a walk did not see it; its rows stay in the record. Answers the held
// paths that had something taken out, in byte order.
std::vector<std::string> hold_back(const std::vector<std::string>& held, RemoteEntries& remote,
                                   LocalEntries& local, StoredEntries& stored);

// The paths to hold because the server's listing of a folder of `incomplete`
// failed or left an entry out: each item directly in such a folder that the
// listing did not show but the local side or the record knows (it may be the
// entry left out), and the folder itself when it is recorded and gone locally
// (removing it on the server would take what was not seen with it). In byte
// order.
std::vector<std::string> unseen_on_server(const std::vector<std::string>& incomplete,
                                          std::string_view zone, const RemoteEntries& remote,
                                          const LocalEntries& local, const StoredEntries& stored);

// A local size and time, as rename detection pairs files by.
using StampKey = std::pair<std::int64_t, std::int64_t>;

// The stamps of the new local files (without a row) at or below a path of `held`. Held back,
// such a file may be the new place of a recorded file whose old place the same pass would
// otherwise delete on the server.
std::vector<StampKey> new_files_held(const std::vector<std::string>& held,
                                     const LocalEntries& local, const StoredEntries& stored);

// Takes out of the plan each deletion, on either side, at or below a folder of `folders`
// (its listing left an entry out, and what that entry is nobody knows), and each deletion on
// the server of a file recorded with one of the stamps of `waiting` (the old place of a
// rename whose new place waits). Their rows stay for the next pass.
void keep_deletions(Plan& plan, const std::vector<std::string>& folders,
                    const std::vector<StampKey>& waiting, const StoredEntries& stored);

// Every decision of a pass: file table, rename detection, folder table, sorts.
// Paths are taken in byte order, which keeps a pass reproducible.
Plan plan_pass(const RemoteEntries& remote, const LocalEntries& local, const StoredEntries& stored);

}  // namespace vantorel::sync
