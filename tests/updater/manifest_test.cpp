/*
 * Tests select_update, which reads a JSON update manifest and decides whether it offers this
 * linux-x86_64 build a newer version. The helpers wrap a given version and platforms object in a
 * manifest with fixed notes and publication date, which is compared against a current version of
 * 0.2.0. The cases cover a newer release, same or older versions, optional fields, a newer release
 * missing this platform, and malformed documents.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

namespace vantorel::updater {
namespace {

Version current() {
    // "0.2.0" always parses, so the result is dereferenced directly.
    return *parse_version("0.2.0");
}

std::string document(std::string_view version, std::string_view platforms) {
    return std::string(R"({"version":")") + std::string(version) +
           R"(","notes":"Corrections diverses","pub_date":"2027-01-15T10:00:00Z","platforms":)" +
           std::string(platforms) + "}";
}

constexpr std::string_view kLinux =
    R"({"linux-x86_64":{"url":"https://releases.vantorel.example/vantorel-drive-0.3.0","signature":"c2ln"},)"
    R"("darwin-x86_64":{"url":"https://releases.vantorel.example/mac.tar.gz","signature":"b3RoZXI="}})";

TEST(Manifest, NewerVersionIsOfferedForThisPlatform) {
    // The outer result tells success from error, and the inner one whether an update exists; both
    // must hold here.
    auto update = select_update(document("0.3.0", kLinux), current());
    ASSERT_TRUE(update);
    ASSERT_TRUE(*update);
    const Update& u = **update;
    EXPECT_EQ(u.version, "0.3.0");
    EXPECT_EQ(u.current_version, "0.2.0");
    EXPECT_EQ(u.url, "https://releases.vantorel.example/vantorel-drive-0.3.0");
    EXPECT_EQ(u.signature, "c2ln");
    // to_json carries the two versions, the publication date as date and the notes as body, but
    // not the url or the signature.
    EXPECT_EQ(
        u.to_json().dump(),
        R"({"version":"0.3.0","currentVersion":"0.2.0","date":"2027-01-15T10:00:00Z","body":"Corrections diverses"})");
}

TEST(Manifest, SameOrOlderVersionIsNoUpdate) {
    // A pre-release of 0.2.0 sorts below it, and build metadata does not change precedence, so
    // neither counts as newer.
    for (const char* version : {"0.2.0", "0.1.9", "0.2.0-rc.3", "0.2.0+rebuild"}) {
        auto update = select_update(document(version, kLinux), current());
        ASSERT_TRUE(update) << version;
        EXPECT_FALSE(*update) << version;
    }
}

TEST(Manifest, NotesAndDateAreOptional) {
    auto update = select_update(
        R"({"version":"0.2.1","notes":null,"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
        current());
    ASSERT_TRUE(update);
    ASSERT_TRUE(*update);
    // Null notes and a missing pub_date both come out as null.
    EXPECT_EQ((*update)->to_json().dump(),
              R"({"version":"0.2.1","currentVersion":"0.2.0","date":null,"body":null})");
}

TEST(Manifest, NewerVersionWithoutThisPlatformIsAnError) {
    auto update = select_update(
        document("0.3.0", R"({"darwin-x86_64":{"url":"https://h/m","signature":"s"}})"), current());
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().message(),
              "la version 0.3.0 n'est pas publiée pour cette plateforme (linux-x86_64)");
    // An older release without this platform is simply nothing new.
    auto old = select_update(document("0.1.0", R"({})"), current());
    ASSERT_TRUE(old);
    EXPECT_FALSE(*old);
}

// Each case must give a Protocol error rather than "no update": a missing, non-string or
// unparsable version, missing or non-object platforms, non-string notes, a platform entry that is
// not an object, a missing url or signature, or an empty signature.
TEST(Manifest, MalformedDocumentsAreProtocolErrors) {
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"({"platforms":{}})",
        R"({"version":3,"platforms":{}})",
        R"({"version":"three","platforms":{}})",
        R"({"version":"0.3.0"})",
        R"({"version":"0.3.0","platforms":[]})",
        R"({"version":"0.3.0","notes":5,"platforms":{}})",
        document("0.3.0", R"({"linux-x86_64":"https://h/p"})"),
        document("0.3.0", R"({"linux-x86_64":{"signature":"s"}})"),
        document("0.3.0", R"({"linux-x86_64":{"url":"https://h/p"}})"),
        document("0.3.0", R"({"linux-x86_64":{"url":"https://h/p","signature":""}})"),
    };
    for (const auto& text : cases) {
        auto update = select_update(text, current());
        ASSERT_FALSE(update) << text;
        EXPECT_EQ(update.error().kind(), error::ErrorKind::Protocol) << text;
    }
}

}  // namespace
}  // namespace vantorel::updater
