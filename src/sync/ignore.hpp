#pragma once

#include <string_view>

namespace vantorel::sync {

// True for an item that neither the pass nor the folder watcher may look at:
// the program's own files (partial downloads included), the clutter that
// desktop systems drop into folders, and the lock and resource-fork files that
// office applications keep beside documents. `name` is one path component
// (UTF-8, no "/"); the test reads nothing but that name.
bool is_ignored(std::string_view name) noexcept;

}  // namespace vantorel::sync
