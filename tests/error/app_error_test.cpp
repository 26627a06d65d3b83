/*
 * Checks every kind of AppError against its code, French user message and compact debug form, then
 * checks its JSON and pretty debug renderings. Each test keeps its expected values in a table and
 * loops over it, so adding a kind means adding one row. The request and keychain conversions are
 * checked the same way. Each becomes an error of a single kind, whose message puts that kind's
 * French lead-in before text built only from the failure's own fields.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

namespace vantorel::error {
namespace {

// One row per error: the value built, then the exact strings its code, message and debug form must
// return.
struct Case {
    AppError error;
    const char* code;
    const char* message;
    const char* debug;
};

TEST(AppError, CodesTextsAndDebugFormsOfEveryKind) {
    const Case cases[] = {
        {AppError::unauthorized(), "unauthorized",
         "Identifiants refusés. Le jeton a peut-être été révoqué.", "Unauthorized"},
        {AppError::read_only(), "read_only",
         "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette "
         "organisation.",
         "ReadOnly"},
        {AppError::not_found(), "not_found", "Introuvable.", "NotFound"},
        {AppError::already_exists(), "already_exists", "La cible existe déjà.", "AlreadyExists"},
        {AppError::missing_parent(), "missing_parent", "Dossier parent manquant.", "MissingParent"},
        {AppError::quota_exceeded(), "quota_exceeded", "Espace de stockage insuffisant.",
         "QuotaExceeded"},
        {AppError::http(502), "http", "Le serveur a répondu 502.", "Http(502)"},
        {AppError::network("délai"), "network", "Réseau indisponible : délai",
         "Network(\"délai\")"},
        {AppError::protocol("x"), "protocol", "Réponse WebDAV illisible : x", "Protocol(\"x\")"},
        {AppError::not_connected(), "not_connected", "Aucun compte connecté.", "NotConnected"},
        {AppError::keychain("k"), "keychain", "Trousseau système inaccessible : k",
         "Keychain(\"k\")"},
        {AppError::state("s"), "state", "Base d'état locale : s", "State(\"s\")"},
        {AppError::other("libre"), "other", "libre", "Other(\"libre\")"},
    };
    for (const auto& c : cases) {
        // Every row fails on the same source line, so the trace names the row's code to tell the
        // thirteen rows apart.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(AppError, JsonHasCodeThenMessageAndEscapesPayload) {
    EXPECT_EQ(AppError::unauthorized().to_json().dump(),
              "{\"code\":\"unauthorized\",\"message\":\"Identifiants refusés. Le jeton a "
              "peut-être été révoqué.\"}");
    // An empty payload still gives a message key, holding an empty string.
    EXPECT_EQ(AppError::other("").to_json().dump(), "{\"code\":\"other\",\"message\":\"\"}");
    const auto json = AppError::other("a \"b\"\nc").to_json();
    // The input a "b", a newline, then c must come out with the quotes as \" and the newline as \n
    // inside the JSON string.
    EXPECT_EQ(json.dump(), "{\"code\":\"other\",\"message\":\"a \\\"b\\\"\\nc\"}");
}

TEST(AppError, PrettyDebugPutsPayloadOnItsOwnLine) {
    // Pretty form: the payload goes on its own line, indented four spaces and followed by a comma.
    // A kind without a payload stays on one line, as NotFound shows.
    EXPECT_EQ(AppError::http(500).debug(true), "Http(\n    500,\n)");
    EXPECT_EQ(AppError::other("a\"b").debug(true), "Other(\n    \"a\\\"b\",\n)");
    EXPECT_EQ(AppError::not_found().debug(true), "NotFound");
}

// Only the stage and the URL reach the text. The URL is kept as given, so %20 stays encoded. With
// no URL, the "for url (...)" part is dropped, as the Decode and Builder rows show.
TEST(AppError, RequestFailureDescribesStageAndUrlOnly) {
    struct RequestCase {
        RequestFailure failure;
        const char* text;
    };
    const RequestCase cases[] = {
        {{RequestStage::Send, "https://h/a%20b"},
         "Réseau indisponible : error sending request for url (https://h/a%20b)"},
        {{RequestStage::Redirect, "https://h/"},
         "Réseau indisponible : error following redirect for url (https://h/)"},
        {{RequestStage::Body, "https://h/f"},
         "Réseau indisponible : request or response body error for url (https://h/f)"},
        {{RequestStage::Decode, std::nullopt},
         "Réseau indisponible : error decoding response body"},
        {{RequestStage::Builder, std::nullopt}, "Réseau indisponible : builder error"},
    };
    for (const auto& c : cases) {
        const auto error = AppError::from_request_error(c.failure);
        // Every stage, including Builder and Decode, maps to the Network kind.
        EXPECT_EQ(error.kind(), ErrorKind::Network);
        EXPECT_EQ(error.message(), c.text);
    }
}

TEST(AppError, KeychainFailuresUseTheLayerTexts) {
    struct KeyCase {
        KeychainFailure failure;
        const char* text;
    };
    const KeyCase cases[] = {
        {KeychainFailure::platform("bus fermé"), "Platform secure storage failure: bus fermé"},
        {KeychainFailure::no_access("verrouillé"),
         "Couldn't access platform secure storage: verrouillé"},
        {KeychainFailure::no_entry(), "No matching entry found in secure storage"},
        {KeychainFailure::bad_encoding(), "Data is not UTF-8 encoded"},
        {KeychainFailure::too_long("user", 255),
         "Attribute 'user' is longer than platform limit of 255 chars"},
        {KeychainFailure::invalid("user", "cannot be empty"),
         "Attribute user is invalid: cannot be empty"},
        {KeychainFailure::ambiguous(2, "a, b"), "Entry is matched by 2 credentials: a, b"},
    };
    for (const auto& c : cases) {
        const auto error = AppError::from_keychain_error(c.failure);
        EXPECT_EQ(error.kind(), ErrorKind::Keychain);
        // The layer's English wording follows the same French lead-in that AppError::keychain
        // adds, so the message reads like the keychain row of the first test.
        EXPECT_EQ(error.message(), std::string("Trousseau système inaccessible : ") + c.text);
    }
}

}  // namespace
}  // namespace vantorel::error
