#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

// The program's own temporary files in the sync root: the partial file of a
// download of the pass and the hidden file a download saved from the window
// is written into. A killed program leaves them behind; the next pass removes
// those that no transfer is using.
namespace vantorel::sync {

// "….vantorel-part", or ".vantorel-download-" followed by 16 hexadecimal digits.
bool is_own_temporary(std::string_view name) noexcept;

// Marks a temporary file as being written for as long as it lives, so that
// the clean-up of a pass running at the same time leaves it alone. Taken
// before the file is created and dropped once it is renamed or removed.
class TemporaryInUse {
  public:
    explicit TemporaryInUse(std::filesystem::path path);
    ~TemporaryInUse();
    TemporaryInUse(const TemporaryInUse&) = delete;
    TemporaryInUse& operator=(const TemporaryInUse&) = delete;

  private:
    std::filesystem::path path_;
};

// Removes each of `found` (temporary files the local walk met below `root`)
// that no transfer is using: regular files only, reached without following a
// link. What cannot be removed stays, with a Warn line.
void remove_leftovers(const std::filesystem::path& root,
                      const std::vector<std::filesystem::path>& found);

}  // namespace vantorel::sync
