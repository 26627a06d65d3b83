#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vantorel::sync {

// What a failed step stops. While other devices and the user keep working on
// the zone, an item may go, on either side, between the listing and its step:
// that is the item's trouble, and it waits for the next pass, which sees it
// afresh, while the rest of the pass goes on. Whatever every other step would
// meet too (the network, the server's refusal of the token, a failing disk,
// the record) still ends the pass.
enum class FailureScope : std::uint8_t { Item, Pass };

// Where the failing step's item lies, on this machine.
struct ItemPlace {
    const std::filesystem::path& sync_root;
    // Where the item lies, or would land, under the root; empty when unknown.
    const std::filesystem::path& local;
    // Whether the local walk found the item there.
    bool seen_locally = false;
};

// Which of the two `error`, answered to the step of the item at `place`, belongs to:
// a 404, 409 or 423 on the item's own request, or the item or a folder above it gone
// from this machine since the walk, belong to the item; anything else to the pass.
FailureScope scope_of(const AppError& error, const ItemPlace& place);

// The sentence that says the item at drive path `path` waits for the next pass, and why.
std::string left_for_next_pass(std::string_view path, const AppError& error);

}  // namespace vantorel::sync
