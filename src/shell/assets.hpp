#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "appconfig/app_config.hpp"

namespace vantorel::shell {

// What the shell answers to one request of the web view under its own scheme.
struct ServedAsset {
    std::string path;  // the table's path that answered
    std::span<const unsigned char> bytes;
    std::string mime_type;
    std::optional<std::string> content_security_policy;  // HTML documents only
};

// The request path as looked up: trailing "/" removed, percent-decoded, with a
// leading "/"; the empty path is "/index.html".
std::string normalise_request_path(std::string_view path);

// Looks the path up, then the path with ".html", then with "/index.html", and
// finally the index page, so that every path of the single-page interface gets
// it. None only when the table holds no index page either.
std::optional<ServedAsset> serve_asset(const appconfig::AssetTable& table,
                                       std::span<const appconfig::PolicyDirective> policy,
                                       std::string_view request_path);

// From the name's extension, else from the first bytes.
std::string mime_type_for(std::string_view path, std::span<const unsigned char> bytes);

// The policy sent with an HTML document: "script-src" receives, when the
// document has hash sources (the table's global list, then its own), "'self'" if
// it lacks it and then those sources; without hash sources the policy is as given.
std::string document_policy(const appconfig::AssetTable& table,
                            std::span<const appconfig::PolicyDirective> policy,
                            std::string_view document_path);

// Whether a web view's URI is a page the shell serves itself: scheme
// "vantorel", host "app", nothing in between.
bool is_own_page(std::string_view uri);

}  // namespace vantorel::shell
