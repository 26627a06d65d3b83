/*
 * Parses the update endpoint's JSON document into an Update for this installation, and renders an
 * Update for the page. select_update validates the whole document first and only then compares
 * versions; a usable platform entry is required only for a newer version.
 */
#include "updater/manifest.hpp"

#include <fmt/format.h>

namespace vantorel::updater {
namespace {

AppError unreadable(std::string_view why) {
    return AppError::protocol(fmt::format("annonce de mise à jour illisible : {}", why));
}

// Absent and null both mean "not given"; anything else must be a string.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // For example, "notes": null gives no notes, while "notes": 5 is an error.
    if (it == object.end() || it->is_null()) {
        return std::optional<std::string>{};
    }
    if (!it->is_string()) {
        return fail(unreadable(fmt::format("« {} » n'est pas un texte", key)));
    }
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

nlohmann::ordered_json Update::to_json() const {
    nlohmann::ordered_json out;
    out["version"] = version;
    out["currentVersion"] = current_version;
    // An absent date or body becomes JSON null, so the page receives all four keys, in insertion
    // order.
    out["date"] = date ? nlohmann::ordered_json(*date) : nlohmann::ordered_json(nullptr);
    out["body"] = body ? nlohmann::ordered_json(*body) : nlohmann::ordered_json(nullptr);
    return out;
}

Result<std::optional<Update>> select_update(std::string_view document, const Version& current,
                                            std::string_view target) {
    // Parsing without exceptions yields a discarded value on malformed JSON, which is checked
    // next.
    auto json = nlohmann::json::parse(document, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return fail(unreadable("pas un objet JSON"));
    }
    auto version_it = json.find("version");
    if (version_it == json.end() || !version_it->is_string()) {
        return fail(unreadable("« version » manquante"));
    }
    auto offered = parse_version(version_it->get<std::string>());
    if (!offered) {
        return fail(offered.error());
    }
    // notes, pub_date and platforms are checked before the version comparison, so a malformed
    // document is an error even when it offers nothing newer.
    auto notes = optional_text(json, "notes");
    if (!notes) {
        return fail(notes.error());
    }
    auto date = optional_text(json, "pub_date");
    if (!date) {
        return fail(date.error());
    }
    auto platforms = json.find("platforms");
    if (platforms == json.end() || !platforms->is_object()) {
        return fail(unreadable("« platforms » manquant"));
    }
    // Equal versions give no update: with current 0.3.0 and an offered 0.3.0, compare returns 0.
    if (compare(*offered, current) <= 0) {
        return std::optional<Update>{};
    }

    // A newer version without an entry for target is reported as an error rather than as no
    // update.
    auto entry = platforms->find(target);
    if (entry == platforms->end()) {
        return fail(AppError::other(
            fmt::format("la version {} n'est pas publiée pour cette plateforme ({})",
                        offered->to_string(), target)));
    }
    if (!entry->is_object()) {
        return fail(unreadable(fmt::format("entrée « {} » invalide", target)));
    }
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    // url and signature must be non-empty strings; their contents are not checked here.
    if (url == entry->end() || !url->is_string() || url->get<std::string>().empty()) {
        return fail(unreadable(fmt::format("« url » manquante pour {}", target)));
    }
    if (signature == entry->end() || !signature->is_string() ||
        signature->get<std::string>().empty()) {
        return fail(unreadable(fmt::format("« signature » manquante pour {}", target)));
    }
    Update update;
    // The version text is kept as published, not re-rendered from the parsed value.
    update.version = version_it->get<std::string>();
    update.current_version = current.to_string();
    update.date = std::move(*date);
    update.body = std::move(*notes);
    update.url = url->get<std::string>();
    update.signature = signature->get<std::string>();
    return std::optional<Update>{std::move(update)};
}

}  // namespace vantorel::updater
