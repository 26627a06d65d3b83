#include <sys/stat.h>

#include "sync/text.hpp"
#include "sync/transfer.hpp"

namespace vantorel::sync {

namespace fs = std::filesystem;

LocalStamp local_file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    return FileStamp{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

LocalStamp regular_file_stamp(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return FileStamp{static_cast<std::uint64_t>(st.st_size),
                     st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

fs::path partial_path_for(const fs::path& target) {
    fs::path partial = target;
    partial.replace_filename(utf8_lossy(target.filename().native()) + ".vantorel-part");
    return partial;
}

void ProgressCounter::update(std::uint64_t done, std::optional<std::uint64_t> total) {
    std::uint64_t percent = 0;
    if (total && *total != 0) {
        const auto scaled = static_cast<unsigned __int128>(done) * 100 / *total;
        // A count beyond the announced total cannot add events past 100 %.
        percent = scaled > 100 ? 100 : static_cast<std::uint64_t>(scaled);
    }
    if (last_percent_ && *last_percent_ == percent) {
        return;
    }
    last_percent_ = percent;
    if (events_) {
        events_->progress(Progress{name_, direction_, done, total});
    }
}

}  // namespace vantorel::sync
