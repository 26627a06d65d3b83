/*
 * Names the partial file a download writes beside its target, and turns a transfer's byte counts
 * into progress events, one for each change of whole percentage.
 */
#include "sync/text.hpp"
#include "sync/transfer.hpp"

namespace vantorel::sync {

namespace fs = std::filesystem;

fs::path partial_path_for(const fs::path& target) {
    fs::path partial = target;
    partial.replace_filename(utf8_lossy(target.filename().native()) + ".vantorel-part");
    return partial;
}

void ProgressCounter::update(std::uint64_t done, std::optional<std::uint64_t> total) {
    std::uint64_t percent = 0;
    if (total && *total != 0) {
        // Done times 100 is computed in 128 bits so it cannot overflow; for example, 3 of 7 bytes
        // gives 300 / 7 = 42.
        const auto scaled = static_cast<unsigned __int128>(done) * 100 / *total;
        // A count beyond the announced total cannot add events past 100 %.
        percent = scaled > 100 ? 100 : static_cast<std::uint64_t>(scaled);
    }
    // With no total, or a zero total, the percentage stays at 0, so only the first update is
    // reported.
    if (last_percent_ && *last_percent_ == percent) {
        return;
    }
    last_percent_ = percent;
    if (events_) {
        events_->progress(Progress{name_, direction_, done, total});
    }
}

}  // namespace vantorel::sync
