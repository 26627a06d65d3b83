#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::sync {

// The device name as it may appear in a file name: the nine characters that
// file systems or shells refuse replaced by "-", white space trimmed, "poste"
// when nothing is left.
std::string device_label(std::string_view device_name);

// "%Y-%m-%d %Hh%M" of `when` in the local time zone.
std::string conflict_time(std::time_t when);

// "{stem} (conflit {label} {time}){ext}", the extension being the name from its
// last "." when that dot is not the first character. A `number` above 1 gives
// the next free variant: " {number}" just before the extension.
std::string conflict_copy_name(std::string_view name, std::string_view label, std::string_view time,
                               unsigned number = 1);

// The name that `name` is a conflict copy of, when it is a copy name with this
// label and any time of the copy-name form (any number); none otherwise. A copy
// of such a copy is named after the original, so that copies never nest.
std::optional<std::string> conflict_copy_base(std::string_view name, std::string_view label);

}  // namespace vantorel::sync
