#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "webdav/remote_entry.hpp"

namespace vantorel::webdav {

// What the reader gathered of one response element before it ends.
struct PartialEntry {
    std::optional<std::string> href;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> last_modified;
    std::optional<std::string> etag;
    bool is_dir = false;
};

// Turns a gathered response into an entry; none when it has no href.
std::optional<RemoteEntry> finish_entry(PartialEntry entry);

// Bounds of one listing, far above any real folder. An answer past them is
// broken (or hostile) and is not read on, so that memory stays bounded.
struct ListingLimits {
    std::size_t entries = 1'000'000;
    std::size_t field_bytes = 64 * 1024;              // one href, name, size or date
    std::size_t markup_bytes = 1024 * 1024;           // one tag, text run, comment, ...
    std::size_t depth = 256;                          // elements open at once
    std::uint64_t body_bytes = 256ULL * 1024 * 1024;  // the answer as it came
};

// A response that names no item of its own, as ReadOptions::on_unmapped is told of it.
struct Unmapped {
    // As the server wrote it, percent-decoded but for "%2F"; empty when there is none.
    std::string_view href;
    // The server's display name, when it gave a non-empty one: the one trace of the item's
    // name that some servers keep beside an empty href.
    std::optional<std::string_view> display_name;
    bool is_dir = false;
};

struct ReadOptions {
    // An answer whose root element never ends was cut short, even when the
    // connection ended cleanly. Whoever deletes what a listing lacks must ask
    // for this; the listings shown in the window stay lax.
    bool require_complete = false;
    ListingLimits limits;
    // A response that names no item of its own is left out of the entries:
    // one without an href or with an empty one (some servers write that for
    // names holding "%"), or whose href encodes a "/" inside a name (decoded,
    // it would name an item in a folder that does not exist). This is told
    // of each such response, for whoever must not take the listing for whole.
    std::function<void(const Unmapped& entry)> on_unmapped;
    // At a depth other than 0, the listed folder's own entry is left out of the entries; it
    // is told here (its tag is what a condition on the folder names).
    std::function<void(const RemoteEntry& own)> on_own_entry;
};

// Reads a multistatus answer, already decoded to text. Fails with Protocol on malformed
// markup; on failure no entry is answered, not even those read before the fault.
Result<std::vector<RemoteEntry>> parse_multistatus(std::string_view text,
                                                   const ReadOptions& options = {});

// The same reading fed piece by piece, so that a large answer is never held whole.
class MultistatusReader {
  public:
    explicit MultistatusReader(const ReadOptions& options = {});
    ~MultistatusReader();
    MultistatusReader(MultistatusReader&&) noexcept;
    MultistatusReader& operator=(MultistatusReader&&) noexcept;

    // The next piece of the text. A failure is final: later calls fail the same way.
    Status feed(std::string_view text);
    // The end of the text: the entries, or the failure.
    Result<std::vector<RemoteEntry>> finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Removes every trailing "/"; "/" when nothing is left.
std::string normalize_remote_path(std::string_view path);

// The 214-byte body of every PROPFIND the client sends.
extern const std::string_view kPropfindBody;

}  // namespace vantorel::webdav
