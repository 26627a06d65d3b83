#pragma once

#include <string>
#include <string_view>

namespace vantorel::sync {

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The text after the last "/" (the whole text without one).
std::string_view last_segment(std::string_view path) noexcept;

// The text before the last "/", or `fallback` when there is none.
std::string_view parent_of(std::string_view path, std::string_view fallback) noexcept;

}  // namespace vantorel::sync
