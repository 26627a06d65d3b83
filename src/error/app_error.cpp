/*
 * Turns the error types into text. RequestFailure and KeychainFailure get English one-line
 * descriptions, which from_request_error and from_keychain_error wrap as Network and Keychain
 * AppErrors. An AppError offers a snake_case code, a French message for the user, a JSON object
 * holding both, and a developer-facing debug form. Http carries only its status, five kinds carry
 * a text payload and the rest carry nothing; each function here switches over every kind.
 */
#include "error/app_error.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace vantorel::error {

// The stage text comes first and the URL is appended in parentheses when present, so Body with url
// "u" gives "request or response body error for url (u)".
std::string RequestFailure::description() const {
    std::string text;
    switch (stage) {
        case RequestStage::Send:
            text = "error sending request";
            break;
        case RequestStage::Redirect:
            text = "error following redirect";
            break;
        case RequestStage::Body:
            text = "request or response body error";
            break;
        case RequestStage::Decode:
            text = "error decoding response body";
            break;
        case RequestStage::Builder:
            text = "builder error";
            break;
    }
    if (url) {
        text += " for url (";
        text += *url;
        text += ")";
    }
    return text;
}

// Each factory fills only the fields its kind reads in description; the other fields stay empty or
// zero.
KeychainFailure KeychainFailure::platform(std::string detail) {
    return {Kind::PlatformFailure, std::move(detail), {}, 0};
}
KeychainFailure KeychainFailure::no_access(std::string detail) {
    return {Kind::NoStorageAccess, std::move(detail), {}, 0};
}
KeychainFailure KeychainFailure::no_entry() {
    return {Kind::NoEntry, {}, {}, 0};
}
KeychainFailure KeychainFailure::bad_encoding() {
    return {Kind::BadEncoding, {}, {}, 0};
}
// The limit is stored in number, which description prints after the attribute.
KeychainFailure KeychainFailure::too_long(std::string attribute, std::uint32_t limit) {
    return {Kind::TooLong, {}, std::move(attribute), limit};
}
KeychainFailure KeychainFailure::invalid(std::string attribute, std::string reason) {
    return {Kind::Invalid, std::move(reason), std::move(attribute), 0};
}
// The count goes in number and the description of the matches in detail, so ambiguous(2, "a, b")
// reads "Entry is matched by 2 credentials: a, b".
KeychainFailure KeychainFailure::ambiguous(std::uint32_t count, std::string matches) {
    return {Kind::Ambiguous, std::move(matches), {}, count};
}

std::string KeychainFailure::description() const {
    switch (kind) {
        case Kind::PlatformFailure:
            return "Platform secure storage failure: " + detail;
        case Kind::NoStorageAccess:
            return "Couldn't access platform secure storage: " + detail;
        case Kind::NoEntry:
            return "No matching entry found in secure storage";
        case Kind::BadEncoding:
            return "Data is not UTF-8 encoded";
        case Kind::TooLong:
            return fmt::format("Attribute '{}' is longer than platform limit of {} chars",
                               attribute, number);
        case Kind::Invalid:
            return fmt::format("Attribute {} is invalid: {}", attribute, detail);
        case Kind::Ambiguous:
            return fmt::format("Entry is matched by {} credentials: {}", number, detail);
    }
    // Reached only when kind holds a value outside the enumerators, for example after a cast; the
    // raw detail is returned.
    return detail;
}

// Only the status is kept and the text stays empty; message renders http(502) as "Le serveur a
// répondu 502.".
AppError AppError::http(std::uint16_t status) {
    return AppError(ErrorKind::Http, {}, status);
}

// The result is a Network error whose text is the stage and URL line only.
AppError AppError::from_request_error(const RequestFailure& failure) {
    return network(failure.description());
}

AppError AppError::from_keychain_error(const KeychainFailure& failure) {
    return keychain(failure.description());
}

// The snake_case identifier that to_json writes under "code"; out-of-range kinds fall back to
// "other".
std::string_view AppError::code() const {
    switch (kind_) {
        case ErrorKind::Unauthorized:
            return "unauthorized";
        case ErrorKind::ReadOnly:
            return "read_only";
        case ErrorKind::NotFound:
            return "not_found";
        case ErrorKind::AlreadyExists:
            return "already_exists";
        case ErrorKind::MissingParent:
            return "missing_parent";
        case ErrorKind::QuotaExceeded:
            return "quota_exceeded";
        case ErrorKind::Http:
            return "http";
        case ErrorKind::Network:
            return "network";
        case ErrorKind::Protocol:
            return "protocol";
        case ErrorKind::NotConnected:
            return "not_connected";
        case ErrorKind::Keychain:
            return "keychain";
        case ErrorKind::State:
            return "state";
        case ErrorKind::Other:
            return "other";
    }
    return "other";
}

// Returns the enumerator's own name, used by debug as the prefix.
std::string_view AppError::kind_name() const {
    switch (kind_) {
        case ErrorKind::Unauthorized:
            return "Unauthorized";
        case ErrorKind::ReadOnly:
            return "ReadOnly";
        case ErrorKind::NotFound:
            return "NotFound";
        case ErrorKind::AlreadyExists:
            return "AlreadyExists";
        case ErrorKind::MissingParent:
            return "MissingParent";
        case ErrorKind::QuotaExceeded:
            return "QuotaExceeded";
        case ErrorKind::Http:
            return "Http";
        case ErrorKind::Network:
            return "Network";
        case ErrorKind::Protocol:
            return "Protocol";
        case ErrorKind::NotConnected:
            return "NotConnected";
        case ErrorKind::Keychain:
            return "Keychain";
        case ErrorKind::State:
            return "State";
        case ErrorKind::Other:
            return "Other";
    }
    return "Other";
}

// The five text kinds append text_ after a French prefix, and Other returns text_ alone, so an
// Other error built from an empty string has an empty message.
std::string AppError::message() const {
    switch (kind_) {
        case ErrorKind::Unauthorized:
            return "Identifiants refusés. Le jeton a peut-être été révoqué.";
        case ErrorKind::ReadOnly:
            return "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette "
                   "organisation.";
        case ErrorKind::NotFound:
            return "Introuvable.";
        case ErrorKind::AlreadyExists:
            return "La cible existe déjà.";
        case ErrorKind::MissingParent:
            return "Dossier parent manquant.";
        case ErrorKind::QuotaExceeded:
            return "Espace de stockage insuffisant.";
        case ErrorKind::Http:
            return fmt::format("Le serveur a répondu {}.", status_);
        case ErrorKind::Network:
            return "Réseau indisponible : " + text_;
        case ErrorKind::Protocol:
            return "Réponse WebDAV illisible : " + text_;
        case ErrorKind::NotConnected:
            return "Aucun compte connecté.";
        case ErrorKind::Keychain:
            return "Trousseau système inaccessible : " + text_;
        case ErrorKind::State:
            return "Base d'état locale : " + text_;
        case ErrorKind::Other:
            return text_;
    }
    return text_;
}

// ordered_json keeps "code" ahead of "message" in the output.
nlohmann::ordered_json AppError::to_json() const {
    std::string text = message();
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["code"] = std::string(code());
    object["message"] = std::move(text);
    return object;
}

namespace {
// Lists the kinds whose factories take a text; if a kind is added there and not here, debug drops
// its payload.
bool has_text(ErrorKind kind) {
    return kind == ErrorKind::Network || kind == ErrorKind::Protocol ||
           kind == ErrorKind::Keychain || kind == ErrorKind::State || kind == ErrorKind::Other;
}
}  // namespace

// Http(502) gives "Http(502)" or, when pretty is set, "Http(\n    502,\n)". Text kinds show their
// text as quoted by text::quoted, and kinds with no payload return the bare name whatever pretty
// is.
std::string AppError::debug(bool pretty) const {
    std::string name(kind_name());
    std::string payload;
    if (kind_ == ErrorKind::Http) {
        payload = std::to_string(status_);
    } else if (has_text(kind_)) {
        payload = text::quoted(text_, {.short_nul = true, .escape_delete = true});
    } else {
        return name;
    }
    if (pretty) {
        return name + "(\n    " + payload + ",\n)";
    }
    return name + "(" + payload + ")";
}

}  // namespace vantorel::error
