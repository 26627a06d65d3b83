#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "appconfig/permissions.hpp"

namespace vantorel::shell {

// Who is calling: the window's label and where its page comes from.
struct Caller {
    std::string_view window;
    appconfig::Origin origin = appconfig::Origin::Remote;
};

// "*" matches any text, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// An operation is allowed when a grant of an allowed entry matches the caller
// and no grant of a denied entry does.
bool is_allowed(const appconfig::PermissionTable& table, std::string_view operation,
                const Caller& caller);

// Whether the opener may hand this URL to another application.
bool url_in_scope(const appconfig::UrlScope& scope, std::string_view url);

// Whether the opener may act on this path for the page: an absolute path that
// is one of the folders or lies below one, after "..", "." and symbolic links
// are resolved on both sides, so that no spelling or link leads outside.
bool path_in_scope(std::span<const std::filesystem::path> folders,
                   const std::filesystem::path& path);

}  // namespace vantorel::shell
