/*
 * Answers the web view's requests under the shell's own scheme from the asset table. serve_asset
 * normalises the request path, tries a fixed list of fallback paths in turn, and types the answer
 * by extension and then by its first bytes. For HTML it also builds the content security policy,
 * adding the table's script hashes to "script-src". is_own_page tells whether a URI belongs to the
 * app's origin. No function here keeps state between calls.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "text/text.hpp"

namespace vantorel::shell {

namespace {

// Only the last path segment is searched for a dot, so a dot in a directory name gives no
// extension; the text after the last dot is lowercased ASCII, e.g. "/Img/Logo.PNG" gives "png" and
// "a.tar.gz" gives "gz".
std::string lower_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

// Case-insensitive for ASCII only: each byte is lowercased before the comparison, so `prefix` must
// be written in lowercase; a span shorter than the prefix never matches.
bool starts_with_ci(std::span<const unsigned char> bytes, std::string_view prefix) {
    if (bytes.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        unsigned char c = bytes[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<unsigned char>(c - 'A' + 'a');
        }
        if (c != static_cast<unsigned char>(prefix[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Slashes are stripped after decoding, at both ends, while inner runs stay; e.g. "/docs/" gives
// "/docs", and "", "/" or "///" all give "/index.html".
std::string normalise_request_path(std::string_view path) {
    std::string decoded = text::percent_decode(path);
    while (!decoded.empty() && decoded.back() == '/') {
        decoded.pop_back();
    }
    while (!decoded.empty() && decoded.front() == '/') {
        decoded.erase(decoded.begin());
    }
    if (decoded.empty()) {
        return "/index.html";
    }
    return "/" + decoded;
}

std::string mime_type_for(std::string_view path, std::span<const unsigned char> bytes) {
    // The extension decides first; the content is only looked at when the extension is missing or
    // not in this table.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kByExtension{{
        {"html", "text/html"},        {"htm", "text/html"},     {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"css", "text/css"},      {"json", "application/json"},
        {"map", "application/json"},  {"svg", "image/svg+xml"}, {"png", "image/png"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
        {"webp", "image/webp"},       {"ico", "image/x-icon"},  {"woff2", "font/woff2"},
        {"woff", "font/woff"},        {"ttf", "font/ttf"},      {"otf", "font/otf"},
        {"wasm", "application/wasm"}, {"txt", "text/plain"},
    }};
    const std::string ext = lower_extension(path);
    for (const auto& [known, type] : kByExtension) {
        if (ext == known) {
            return std::string(type);
        }
    }
    // Leading ASCII whitespace is skipped so that a document starting with blank lines still
    // sniffs as HTML; anything unrecognised below ends as "application/octet-stream".
    std::span<const unsigned char> head = bytes;
    while (!head.empty() &&
           (head[0] == ' ' || head[0] == '\n' || head[0] == '\r' || head[0] == '\t')) {
        head = head.subspan(1);
    }
    if (starts_with_ci(head, "<!doctype html") || starts_with_ci(head, "<html")) {
        return "text/html";
    }
    if (starts_with_ci(head, "\x89png")) {
        return "image/png";
    }
    if (starts_with_ci(head, "wof2")) {
        return "font/woff2";
    }
    if (starts_with_ci(head, "<svg") || starts_with_ci(head, "<?xml")) {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

std::string document_policy(const appconfig::AssetTable& table,
                            std::span<const appconfig::PolicyDirective> policy,
                            std::string_view document_path) {
    // Global hashes come first and the document's own after them, and this order is kept in
    // "script-src"; duplicates are not removed.
    std::vector<std::string> hashes(table.global_hashes.begin(), table.global_hashes.end());
    for (const auto& hash : table.hashes_for(document_path)) {
        hashes.emplace_back(hash);
    }
    // Works on a copy so the caller's directives stay unchanged across documents.
    std::vector<appconfig::PolicyDirective> directives(policy.begin(), policy.end());
    if (!hashes.empty()) {
        auto script = std::find_if(directives.begin(), directives.end(),
                                   [](const auto& d) { return d.name == "script-src"; });
        if (script == directives.end()) {
            directives.push_back({"script-src", {}});
            // The iterator is taken again after push_back, which may reallocate and leave the
            // earlier one dangling.
            script = std::prev(directives.end());
        }
        // An existing "script-src" keeps its sources and gains "'self'" only if absent; an added
        // one holds just "'self'" and the hashes.
        if (std::find(script->sources.begin(), script->sources.end(), "'self'") ==
            script->sources.end()) {
            script->sources.emplace_back("'self'");
        }
        for (auto& hash : hashes) {
            script->sources.push_back(std::move(hash));
        }
    }
    return appconfig::policy_text(directives);
}

std::optional<ServedAsset> serve_asset(const appconfig::AssetTable& table,
                                       std::span<const appconfig::PolicyDirective> policy,
                                       std::string_view request_path) {
    const std::string path = normalise_request_path(request_path);
    // E.g. "/settings" tries "/settings", "/settings.html", "/settings/index.html", then
    // "/index.html", so client-side routes still get the single-page entry.
    const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                                "/index.html"};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto bytes = table.get(candidates[i]);
        if (!bytes) {
            continue;
        }
        // Only answers from a fallback candidate are logged, at debug level.
        if (i > 0) {
            log::debug("vantorel_drive_lib::shell", "asset {} absent, servi par {}", path,
                       candidates[i]);
        }
        // Type and policy follow the candidate that answered, not the request: "/settings"
        // answered by "/settings.html" is HTML and gets a policy.
        ServedAsset served{candidates[i], *bytes, mime_type_for(candidates[i], *bytes), {}};
        if (served.mime_type == "text/html") {
            served.content_security_policy = document_policy(table, policy, candidates[i]);
        }
        return served;
    }
    return std::nullopt;
}

// Checking the character after the origin rejects a URI whose host merely begins with the app's
// host, such as the origin followed by "-other"; the origin alone, or followed by a path, query or
// fragment, is accepted.
bool is_own_page(std::string_view uri) {
    const std::string origin(appconfig::kAppOrigin);
    if (!uri.starts_with(origin)) {
        return false;
    }
    const auto rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace vantorel::shell
