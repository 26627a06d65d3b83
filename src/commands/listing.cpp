/*
 * Deduplicates, orders and serialises remote listing entries, and derives a zone's writability.
 * drop_duplicate_paths sorts by path and then by preference, and keeps the first entry of each run
 * of equal paths. sort_for_display then reorders entries for showing, using unicode_lower keys
 * that are computed once per entry. allow_lists_put feeds make_zone. Zone::to_json and
 * listing_entry_json write the JSON objects in a fixed key order.
 */
#include "commands/listing.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vantorel::commands {

std::string unicode_lower(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale: no language-specific rule (such as the Turkish dotless i)
    // depends on where the program runs.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

Deduplicated drop_duplicate_paths(std::vector<webdav::RemoteEntry> entries) {
    // The sort is stable, so when two entries have the same path and equal or absent times, their
    // order in the answer decides which one survives.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        if (a.path != b.path) {
            return a.path < b.path;
        }
        // Newest time first; an entry with a time before one without.
        if (a.last_modified && b.last_modified) {
            return *a.last_modified > *b.last_modified;
        }
        // This is false when neither entry has a time or only b has one, so two entries without a
        // time compare equal and keep their order.
        return a.last_modified.has_value() && !b.last_modified.has_value();
    });
    Deduplicated out;
    for (auto& entry : entries) {
        // After the sort, equal paths sit next to each other with the preferred entry first, so
        // comparing with the last kept entry is enough. Example: "/Z/a" with times 5, none and 9
        // sorts as 9, 5, none; the entry with 9 is kept and dropped is 2.
        if (!out.entries.empty() && out.entries.back().path == entry.path) {
            ++out.dropped;
            continue;
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}

void sort_for_display(std::vector<webdav::RemoteEntry>& entries) {
    struct Keyed {
        std::string key;
        webdav::RemoteEntry entry;
    };
    // Lowering each name once here avoids repeating the ICU conversion in every comparison the
    // sort makes.
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (auto& entry : entries) {
        keyed.push_back({unicode_lower(entry.name), std::move(entry)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.entry.is_dir != b.entry.is_dir) {
            // This is true only when a is a folder and b is a file, which puts folders first.
            return a.entry.is_dir;
        }
        // Keys compare by the bytes of the lowered UTF-8 name, not by any locale collation.
        return a.key < b.key;
    });
    // The entries were moved out into keyed; clearing and refilling the vector puts them back in
    // sorted order.
    entries.clear();
    for (auto& k : keyed) {
        entries.push_back(std::move(k.entry));
    }
}

nlohmann::ordered_json listing_entry_json(const webdav::RemoteEntry& entry) {
    nlohmann::ordered_json json;
    json["path"] = entry.path;
    json["name"] = entry.name;
    json["isDir"] = entry.is_dir;
    // A file whose size is unknown also gets null.
    json["size"] = (!entry.is_dir && entry.size) ? nlohmann::ordered_json(*entry.size) : nullptr;
    json["lastModified"] =
        entry.last_modified ? nlohmann::ordered_json(*entry.last_modified) : nullptr;
    return json;
}

nlohmann::ordered_json Zone::to_json() const {
    nlohmann::ordered_json json;
    json["path"] = path;
    json["name"] = name;
    json["writable"] = writable;
    json["serverWritable"] = server_writable;
    json["forced"] = forced;
    json["allow"] = allow ? nlohmann::ordered_json(*allow) : nullptr;
    return json;
}

bool allow_lists_put(std::string_view allow) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (true) {
        const auto comma = allow.find(',');
        std::string_view piece = allow.substr(0, comma);
        while (!piece.empty() && is_space(piece.front())) {
            piece.remove_prefix(1);
        }
        while (!piece.empty() && is_space(piece.back())) {
            piece.remove_suffix(1);
        }
        // OR with 0x20 maps 'P' to 'p' and leaves 'p' as it is, so "Put", "PUT" and "put" all
        // match.
        if (piece.size() == 3 && (piece[0] | 0x20) == 'p' && (piece[1] | 0x20) == 'u' &&
            (piece[2] | 0x20) == 't') {
            return true;
        }
        // A value without a comma is a single piece. A trailing comma gives an empty last piece,
        // which never matches.
        if (comma == std::string_view::npos) {
            return false;
        }
        allow.remove_prefix(comma + 1);
    }
}

Zone make_zone(const webdav::RemoteEntry& folder, std::optional<std::string> allow,
               const std::vector<std::string>& forced_writable,
               const std::vector<std::string>& forced_readonly) {
    Zone zone;
    zone.path = folder.path;
    zone.name = folder.name;
    // With no Allow value the zone counts as writable on the server's side.
    zone.server_writable = allow ? allow_lists_put(*allow) : true;
    const auto listed = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), folder.path) != list.end();
    };
    const bool in_writable = listed(forced_writable);
    const bool in_readonly = listed(forced_readonly);
    // The read-only list wins over everything else. A path that is in both lists is not writable,
    // but it is still marked forced.
    zone.writable = (zone.server_writable || in_writable) && !in_readonly;
    zone.forced = in_writable || in_readonly;
    zone.allow = std::move(allow);
    return zone;
}

}  // namespace vantorel::commands
