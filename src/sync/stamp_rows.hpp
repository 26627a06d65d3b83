#pragma once

// The local stamps of the transfers: what a row keeps of a local file, and how a file
// found at a target compares with what the walk saw there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "localfs/localfs.hpp"
#include "state/state_db.hpp"
#include "sync/transfer.hpp"

namespace vantorel::sync {

// The row of a file: the server's size and time, and the local stamp with its detail and
// the digest that confirms it (see digest_for_row).
state::StateEntry file_row(std::string_view path, std::optional<std::uint64_t> remote_size,
                           std::optional<std::int64_t> remote_mtime, const LocalStamp& stamp,
                           std::string digest = {});

// How the item at a download's target compares with what the walk saw there.
bool changed_since_walk(const ExpectedLocal& expected, const localfs::Item& now);

// A rename gives the file a new change time: the arrival's stamp, read before it, is taken
// again from the file itself when nothing but that moved meanwhile.
void restamp_after_rename(Arrival& arrival);

}  // namespace vantorel::sync
