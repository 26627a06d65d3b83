#pragma once

#include <cstdint>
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
    bool is_dir = false;
};

// Turns a gathered response into an entry; none when it has no href.
std::optional<RemoteEntry> finish_entry(PartialEntry entry);

// Reads a multistatus answer, already decoded to text. Fails with Protocol on malformed
// markup; on failure no entry is answered, not even those read before the fault.
Result<std::vector<RemoteEntry>> parse_multistatus(std::string_view text);

// The same reading fed piece by piece, so that a large answer is never held whole.
class MultistatusReader {
  public:
    MultistatusReader();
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

// The 197-byte body of every PROPFIND the client sends.
extern const std::string_view kPropfindBody;

}  // namespace vantorel::webdav
