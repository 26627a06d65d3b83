/*
 * Tests the embedded-asset server against a small AssetTable built from string constants.
 * serve_asset maps a request path to a file, normalising and percent-decoding it first. It then
 * tries the exact path, the path plus ".html", the path plus "/index.html", and finally the index
 * page. mime_type_for picks a type from the extension, or from the bytes when there is none.
 * Documents served as HTML get a policy from document_policy, which merges script hashes into
 * script-src. is_own_page accepts only the program's own scheme and host.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "appconfig/app_config.hpp"

namespace vantorel::shell {
namespace {

using appconfig::AssetTable;
using appconfig::DocumentHashes;
using appconfig::EmbeddedFile;
using appconfig::PolicyDirective;

// Returns a view over the text's bytes; all callers pass string literals, so the spans stay valid
// for the whole run.
std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

constexpr std::string_view kIndex = "<!doctype html><title>index</title>";
constexpr std::string_view kScript = "console.log(1)";
constexpr std::string_view kStyle = "body{}";
constexpr std::string_view kDocs = "<!DOCTYPE html><title>docs</title>";
constexpr std::string_view kGuide = "<html><title>guide</title></html>";
// Leading spaces and a lowercase doctype still count as HTML when sniffed, as the test at 720
// shows.
constexpr std::string_view kNoExtension = "  <!doctype html><p>plain</p>";
// These bytes match no known signature and stand in for any unrecognised content.
constexpr std::string_view kBlob = "\x01\x02\x03";

// Sorted by path, as the build writes them.
const EmbeddedFile kFiles[] = {
    {"/LICENSE", bytes_of(kNoExtension)},  {"/assets/app.js", bytes_of(kScript)},
    {"/assets/data.bin", bytes_of(kBlob)}, {"/assets/style.css", bytes_of(kStyle)},
    {"/docs.html", bytes_of(kDocs)},       {"/guide/index.html", bytes_of(kGuide)},
    {"/index.html", bytes_of(kIndex)},
};
constexpr std::string_view kGlobal[] = {"'sha256-GLOBAL'"};
constexpr std::string_view kDocsOwn[] = {"'sha256-DOCS'"};
const DocumentHashes kNoHashes[] = {{"/index.html", {}}};
const DocumentHashes kWithDocs[] = {{"/index.html", {}}, {"/docs.html", kDocsOwn}};

const std::vector<PolicyDirective> kPolicy = {
    {"default-src", {"'self'"}},
    {"style-src", {"'self'", "'unsafe-inline'"}},
    {"connect-src", {"vantorel-ipc:"}},
};

// The table takes the files, the global script hashes and the per-document hashes, in that order,
// as the call at 727 shows; here there are no global hashes.
const AssetTable kTable{kFiles, {}, kNoHashes};

struct LookupCase {
    std::string_view request;
    std::string_view served;
};

TEST(ServeAsset, FindsTheFileOrFallsBackToTheIndexPage) {
    // Each case gives a request and the file that must answer it, covering every fallback step and
    // the final index-page default.
    const LookupCase cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"assets/app.js", "/assets/app.js"},
        {"/assets/app.js/", "/assets/app.js"},
        {"/assets/app%2Ejs", "/assets/app.js"},  // percent-decoded before the lookup
        {"/docs", "/docs.html"},                 // then with ".html"
        {"/guide", "/guide/index.html"},         // then with "/index.html"
        {"/guide/", "/guide/index.html"},
        {"/settings/account", "/index.html"},  // a route of the single-page interface
        {"/assets/missing.js", "/index.html"},
        {"/ASSETS/app.js", "/index.html"},  // exact paths only
    };
    for (const auto& c : cases) {
        auto served = serve_asset(kTable, kPolicy, c.request);
        ASSERT_TRUE(served.has_value()) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
        // Comparing data pointers proves that the served bytes are the table's own storage, not a
        // copy.
        EXPECT_EQ(served->bytes.data(), kTable.get(c.served)->data()) << c.request;
    }
}

TEST(ServeAsset, NothingWithoutAnIndexPage) {
    const EmbeddedFile only[] = {{"/assets/app.js", bytes_of(kScript)}};
    const AssetTable table{only, {}, {}};
    // With no /index.html there is nothing to fall back to, so an unknown path yields nothing,
    // while an existing file is still served.
    EXPECT_FALSE(serve_asset(table, kPolicy, "/nothing").has_value());
    EXPECT_TRUE(serve_asset(table, kPolicy, "/assets/app.js").has_value());
}

TEST(ServeAsset, OnlyHtmlDocumentsCarryThePolicy) {
    auto page = serve_asset(kTable, kPolicy, "/");
    ASSERT_TRUE(page && page->content_security_policy);
    // Directives are joined with "; " and their sources with spaces, in configured order.
    EXPECT_EQ(*page->content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src vantorel-ipc:");
    auto script = serve_asset(kTable, kPolicy, "/assets/app.js");
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->content_security_policy.has_value());
    auto sniffed = serve_asset(kTable, kPolicy, "/LICENSE");
    ASSERT_TRUE(sniffed);
    EXPECT_EQ(sniffed->mime_type, "text/html");
    // LICENSE has no extension but is sniffed as HTML, so it carries the policy: the policy
    // follows the type, not the extension.
    EXPECT_TRUE(sniffed->content_security_policy.has_value());
}

TEST(MimeType, ByExtensionThenByContent) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-CbdcJFE1.js", "text/javascript"},
        {"/assets/index-BqN2L2qa.css", "text/css"},
        {"/assets/montserrat-latin-l_AIctKy.woff2", "font/woff2"},
        {"/a/b.SVG", "image/svg+xml"},
        {"/a/b.png", "image/png"},
        {"/a/b.json", "application/json"},
    };
    for (const auto& [path, type] : cases) {
        // The same unrecognised bytes are used in every case, so the extension alone decides;
        // ".SVG" shows the match ignores case.
        EXPECT_EQ(mime_type_for(path, bytes_of(kBlob)), type) << path;
    }
    EXPECT_EQ(mime_type_for("/LICENSE", bytes_of(kNoExtension)), "text/html");
    // Without an extension, a font signature in the bytes decides the type.
    EXPECT_EQ(mime_type_for("/data", bytes_of("wOF2\x00\x01")), "font/woff2");
    EXPECT_EQ(mime_type_for("/data", bytes_of(kBlob)), "application/octet-stream");
    // Empty content falls back to the generic binary type.
    EXPECT_EQ(mime_type_for("/data", {}), "application/octet-stream");
}

TEST(DocumentPolicy, ScriptSrcReceivesSelfAndTheHashesOfTheDocument) {
    const AssetTable table{kFiles, kGlobal, kWithDocs};
    // When no script-src exists, one is appended at the end: 'self', then the global hashes, then
    // the document's own.
    EXPECT_EQ(document_policy(table, kPolicy, "/index.html"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src vantorel-ipc:; "
              "script-src 'self' 'sha256-GLOBAL'");
    EXPECT_EQ(document_policy(table, kPolicy, "/docs.html"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src vantorel-ipc:; "
              "script-src 'self' 'sha256-GLOBAL' 'sha256-DOCS'");

    // An existing script-src keeps its place and its sources, 'self' added once.
    std::vector<PolicyDirective> with_script = {{"script-src", {"'wasm-unsafe-eval'"}},
                                                {"default-src", {"'self'"}}};
    // An existing script-src keeps its place and its sources, followed by 'self' and the hashes.
    EXPECT_EQ(document_policy(table, with_script, "/index.html"),
              "script-src 'wasm-unsafe-eval' 'self' 'sha256-GLOBAL'; default-src 'self'");
    with_script[0].sources = {"'self'"};
    // If 'self' is already listed it is not added a second time.
    EXPECT_EQ(document_policy(table, with_script, "/index.html"),
              "script-src 'self' 'sha256-GLOBAL'; default-src 'self'");
}

TEST(DocumentPolicy, WithoutHashesThePolicyIsAsConfigured) {
    // With no hashes at all, no script-src is added and the text equals the plain configured
    // policy.
    EXPECT_EQ(document_policy(kTable, kPolicy, "/index.html"), appconfig::policy_text(kPolicy));
}

TEST(OwnPage, OnlyTheProgramsSchemeAndHost) {
    // The host must be exactly "app"; a longer host, a subdomain, userinfo, a port or another
    // scheme is refused, while any path, query or fragment is accepted.
    const std::pair<std::string_view, bool> cases[] = {
        {"vantorel://app/", true},
        {"vantorel://app", true},
        {"vantorel://app/index.html", true},
        {"vantorel://app/settings?tab=1#x", true},
        {"vantorel://app.evil.example/", false},
        {"vantorel://application/", false},
        {"vantorel://app@evil.example/", false},
        {"vantorel://app:8080/", false},
        {"vantorel://other/", false},
        {"https://app/", false},
        {"http://vantorel.app/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, own] : cases) {
        EXPECT_EQ(is_own_page(uri), own) << uri;
    }
}

TEST(RequestPath, Normalised) {
    EXPECT_EQ(normalise_request_path(""), "/index.html");
    // An empty path or one made only of slashes maps to the index page.
    EXPECT_EQ(normalise_request_path("///"), "/index.html");
    // The escape is decoded and the trailing slash is dropped.
    EXPECT_EQ(normalise_request_path("/a%20b/"), "/a b");
    // Malformed or truncated escapes are left as they are instead of failing.
    EXPECT_EQ(normalise_request_path("/bad%zzescape"), "/bad%zzescape");
    EXPECT_EQ(normalise_request_path("/trailing%"), "/trailing%");
}

}  // namespace
}  // namespace vantorel::shell
