/*
 * Decides what the page may do: which operations a caller may invoke, which URLs may be handed out
 * and which paths may be acted on. All three rest on glob_match, where only '*' is special. An
 * operation needs a matching allowed grant and no matching denied one. A URL needs an allow
 * pattern and no deny pattern. A path must resolve to a folder or to something below one.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace vantorel::shell {

namespace {

bool grant_matches(const appconfig::CommandGrant& grant, const Caller& caller) {
    if (grant.origin != caller.origin) {
        return false;
    }
    // A grant with no window patterns matches no caller.
    for (const auto& pattern : grant.windows) {
        if (glob_match(pattern, caller.window)) {
            return true;
        }
    }
    return false;
}

bool any_grant(std::span<const appconfig::AllowedOperation> entries, std::string_view operation,
               const Caller& caller) {
    for (const auto& entry : entries) {
        // Every entry with the operation's name is searched, so one name may appear in several
        // entries.
        if (entry.name != operation) {
            continue;
        }
        for (const auto& grant : entry.grants) {
            if (grant_matches(grant, caller)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtracking point: linear enough for short patterns.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    // Trace "a*c" on "abc": 'a' matches; '*' records star=1 and resume=1; 'c' fails on 'b', so the
    // star takes one more character (t=2); then 'c' matches and the pattern is used up: true.
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "*" also matches the empty text, while an empty
    // pattern matches only that.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool is_allowed(const appconfig::PermissionTable& table, std::string_view operation,
                const Caller& caller) {
    return any_grant(table.allowed, operation, caller) &&
           !any_grant(table.denied, operation, caller);
}

bool url_in_scope(const appconfig::UrlScope& scope, std::string_view url) {
    // With no allow pattern nothing is in scope, and a deny match wins over any allow.
    bool allowed = false;
    for (const auto& pattern : scope.allow) {
        allowed = allowed || glob_match(pattern, url);
    }
    for (const auto& pattern : scope.deny) {
        if (glob_match(pattern, url)) {
            return false;
        }
    }
    return allowed;
}

namespace {

std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    std::error_code ec;
    // weakly_canonical follows links along the part of the path that exists and normalises the
    // rest lexically, so an item not yet created can still be checked.
    auto real = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return real.lexically_normal();
}

}  // namespace

bool path_in_scope(std::span<const std::filesystem::path> folders,
                   const std::filesystem::path& path) {
    const auto target = resolved(path);
    if (!target) {
        return false;
    }
    for (const auto& folder : folders) {
        const auto root = folder.empty() ? std::nullopt : resolved(folder);
        if (!root) {
            continue;
        }
        // Component by component: "/a/bc" is not below "/a/b".
        auto [end_of_root, end_of_target] =
            std::mismatch(root->begin(), root->end(), target->begin(), target->end());
        // Either every root component matched (equal or below), or the root ends in the empty
        // component of a trailing separator. For example, root /a/b/ and target /a/b/c differ only
        // at that empty last part, so the target counts as below.
        const bool below = end_of_root == root->end() ||
                           (std::next(end_of_root) == root->end() && end_of_root->empty());
        if (below) {
            return true;
        }
    }
    return false;
}

}  // namespace vantorel::shell
