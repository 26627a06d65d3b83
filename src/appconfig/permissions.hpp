#pragma once

#include <span>
#include <string_view>

namespace vantorel::appconfig {

// Where a page calling an operation must come from.
enum class Origin { Local, Remote };

// One grant of an operation: the page's origin and the window labels it holds for.
struct CommandGrant {
    Origin origin = Origin::Local;
    std::span<const std::string_view> windows;
};

struct AllowedOperation {
    std::string_view name;
    std::span<const CommandGrant> grants;
};

// The opener's URL patterns; "*" stands for any text.
struct UrlScope {
    std::span<const std::string_view> allow;
    std::span<const std::string_view> deny;
};

// What the page may call of the shell's plugins and core facilities. The
// program's own commands have no entry and need none.
struct PermissionTable {
    std::span<const AllowedOperation> allowed;
    std::span<const AllowedOperation> denied;
    UrlScope opener_scope;
};

const PermissionTable& permission_table();

}  // namespace vantorel::appconfig
