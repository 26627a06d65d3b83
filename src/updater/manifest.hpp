#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "updater/version.hpp"

// The update endpoint answers with one JSON document describing the latest
// release (see docs/updates.md):
//
//   {"version": "0.3.0", "notes": "...", "pub_date": "2027-01-15T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
namespace vantorel::updater {

// This build's entry in "platforms".
inline constexpr std::string_view kTarget = "linux-x86_64";

// An update offered to this installation.
struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;  // pub_date, as published
    std::optional<std::string> body;  // notes
    std::string url;                  // the package
    std::string signature;            // its detached signature

    // What the page receives: {"version","currentVersion","date","body"}.
    nlohmann::ordered_json to_json() const;
};

// Reads the endpoint's document. No update when its version is not newer than
// `current`; an error when it is newer but the document lacks a usable entry
// for `target`, or when the document is not of the form above.
Result<std::optional<Update>> select_update(std::string_view document, const Version& current,
                                            std::string_view target = kTarget);

}  // namespace vantorel::updater
