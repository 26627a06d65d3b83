/*
 * Tests reading a WebDAV multistatus body into RemoteEntry values, both whole through
 * parse_multistatus and in pieces through MultistatusReader's feed and finish. Both paths share
 * the fixture table from cases(), so every behaviour it pins must come out the same however the
 * body is split. ReadOptions adds three things: a callback told of each response that yields no
 * entry, a demand that the root element be closed, and size limits whose breach fails with a
 * Protocol error. Smaller tests cover finish_entry, normalize_remote_path, the fixed PROPFIND
 * request body and the byte-bounded log excerpt.
 */
#include "webdav/propfind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webdav/client.hpp"

namespace vantorel::webdav {
namespace {

// Builds the expected entry by position as path, name, a flag that is false here and true in
// folder, size and modification time. The brace list must therefore follow RemoteEntry's field
// order, and fields it does not name, such as etag, keep their defaults.
RemoteEntry file(std::string path, std::string name, std::optional<std::uint64_t> size = {},
                 std::optional<std::int64_t> mtime = {}) {
    return {std::move(path), std::move(name), false, size, mtime};
}
// Folders are built with no size, matching the reader, which drops a content length once
// resourcetype holds a collection.
RemoteEntry folder(std::string path, std::string name, std::optional<std::int64_t> mtime = {}) {
    return {std::move(path), std::move(name), true, std::nullopt, mtime};
}

RemoteEntry tagged(std::string path, std::string tag) {
    // The name is what follows the last slash; with no slash, rfind gives npos and adding one
    // wraps to 0, so the whole path becomes the name.
    RemoteEntry entry = file(path, path.substr(path.rfind('/') + 1));
    entry.etag = std::move(tag);
    return entry;
}

// Wraps responses in an XML declaration and a multistatus root that binds the D prefix to the DAV:
// namespace.
std::string multistatus(std::string_view responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" +
           std::string(responses) + "</D:multistatus>";
}

// A response element with an href and a prop element holding `props`.
std::string response(std::string_view href, std::string_view props = "") {
    // Every propstat built here claims 200 OK and the status is not a parameter; fixtures that
    // need another status spell out the response themselves.
    return "<D:response><D:href>" + std::string(href) + "</D:href><D:propstat><D:prop>" +
           std::string(props) +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// Property text that marks a response as a folder; fixtures append other props after it.
constexpr std::string_view kDir = "<D:resourcetype><D:collection/></D:resourcetype>";

struct Case {
    std::string name;
    std::string body;
    // none: the reading must fail with Protocol
    std::optional<std::vector<RemoteEntry>> entries;
};

// The table is built anew on each call, so the two tests that loop over it cannot affect each
// other. Paths lose a trailing slash, and the name is the last segment, or the display name when
// one is non-empty. A full URL keeps only its path, and the root gives path / with an empty name.
// An href that is empty, missing, in CDATA only, or holds an encoded slash in either case yields
// no entry, yet %252F is decoded once into a kept %2F.
std::vector<Case> cases() {
    // In the size rows, a plain decimal that fits in 64 bits, with an optional plus and
    // surrounding space, gives a size; any other text keeps the entry with no size. Entities and
    // character references are replaced. An ampersand that opens no valid reference, including
    // &AMP;, &#X41;, &#0; or a code point past the Unicode range, stays literal. A body ending
    // after a complete tag keeps what was read. A body cut inside a tag, with a mismatched or
    // unmatched end tag, or with unknown markup fails the whole reading, dropping entries already
    // found.
    return {
        {"folder and file",
         multistatus(response("/Zone/", kDir) +
                     response("/Zone/a.txt",
                              "<D:resourcetype/><D:getcontentlength>12</D:getcontentlength>"
                              "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT"
                              "</D:getlastmodified>")),
         std::vector{folder("/Zone", "Zone"), file("/Zone/a.txt", "a.txt", 12, 784111777)}},
        {"entity tags kept as written, weak prefix too; an empty one is none",
         multistatus(response("/Zone/a", "<D:getetag>\"5-6a\"</D:getetag>") +
                     response("/Zone/b", "<D:getetag>W/\"5-6b\"</D:getetag>") +
                     response("/Zone/c", "<D:getetag></D:getetag>") +
                     response("/Zone/d", "<D:getetag>&quot;q&quot;</D:getetag>")),
         std::vector{tagged("/Zone/a", "\"5-6a\""), tagged("/Zone/b", "W/\"5-6b\""),
                     file("/Zone/c", "c"), tagged("/Zone/d", "\"q\"")}},
        {"empty body", "", std::vector<RemoteEntry>{}},
        {"no response element", multistatus(""), std::vector<RemoteEntry>{}},
        {"any prefix, default namespace or none",
         "<m xmlns=\"DAV:\"><response><href>/a</href></response>"
         "<x:response xmlns:x=\"urn:other\"><x:href>/b</x:href></x:response></m>",
         std::vector{file("/a", "a"), file("/b", "b")}},
        {"names are case-sensitive: HREF selects nothing",
         multistatus("<D:response><D:HREF>/a</D:HREF></D:response>"), std::vector<RemoteEntry>{}},
        {"collection start tag makes a folder",
         multistatus(response("/d/",
                              "<D:resourcetype><D:collection></D:collection>"
                              "</D:resourcetype>")),
         std::vector{folder("/d", "d")}},
        {"empty resourcetype leaves a file", multistatus(response("/f", "<D:resourcetype/>")),
         std::vector{file("/f", "f")}},
        {"collection outside resourcetype changes nothing",
         multistatus(response("/f", "<D:collection/><D:resourcetype/>")),
         std::vector{file("/f", "f")}},
        {"folder loses its content length",
         multistatus(
             response("/d/", std::string(kDir) + "<D:getcontentlength>4096</D:getcontentlength>")),
         std::vector{folder("/d", "d")}},
        {"href only in CDATA leaves the entry out",
         multistatus("<D:response><D:href><![CDATA[/a]]></D:href></D:response>" + response("/b")),
         std::vector{file("/b", "b")}},
        {"display name split by a comment keeps the last part",
         multistatus(response("/x", "<D:displayname>Rap<!-- c -->port</D:displayname>")),
         std::vector{file("/x", "port")}},
        {"character reference keeps a leading space, literal spaces trimmed",
         multistatus(response("/x", "<D:displayname>&#32;A </D:displayname>") +
                     response("/y", "<D:displayname>  B  </D:displayname>")),
         std::vector{file("/x", " A"), file("/y", "B")}},
        {"predefined entities and references replaced",
         multistatus(response("/a&amp;b",
                              "<D:displayname>&lt;&gt;&amp;&apos;&quot;&#xE9;&#233;"
                              "&#x1F600;</D:displayname>")),
         std::vector{file("/a&b", "<>&'\"éé😀")}},
        {"empty display name falls back to the path",
         multistatus(response("/Docs/r.pdf", "<D:displayname></D:displayname>")),
         std::vector{file("/Docs/r.pdf", "r.pdf")}},
        {"display name not decoded",
         multistatus(response("/a%20b", "<D:displayname>x%20y</D:displayname>")),
         std::vector{file("/a b", "x%20y")}},
        {"sizes",
         multistatus(response("/1", "<D:getcontentlength> 1234 </D:getcontentlength>") +
                     response("/2", "<D:getcontentlength>+5</D:getcontentlength>") +
                     response("/3", "<D:getcontentlength>-5</D:getcontentlength>") +
                     response("/4", "<D:getcontentlength>1e3</D:getcontentlength>") +
                     response("/5", "<D:getcontentlength>12 kB</D:getcontentlength>") +
                     response("/6",
                              "<D:getcontentlength>18446744073709551615"
                              "</D:getcontentlength>") +
                     response("/7",
                              "<D:getcontentlength>18446744073709551616"
                              "</D:getcontentlength>") +
                     response("/8", "<D:getcontentlength>+</D:getcontentlength>") +
                     response("/9",
                              "<D:getcontentlength>\xC2\xA0"
                              "7\xE2\x80\x83"
                              "</D:getcontentlength>")),
         std::vector{file("/1", "1", 1234), file("/2", "2", 5), file("/3", "3"), file("/4", "4"),
                     file("/5", "5"), file("/6", "6", 18446744073709551615ULL), file("/7", "7"),
                     file("/8", "8"), file("/9", "9", 7)}},
        {"dates: wrong day name gives none, folders keep theirs",
         multistatus(response("/d/", std::string(kDir) +
                                         "<D:getlastmodified>Sunday, 06-Nov-94 08:49:37 GMT"
                                         "</D:getlastmodified>") +
                     response("/f",
                              "<D:getlastmodified>Mon, 06 Nov 1994 08:49:37 GMT"
                              "</D:getlastmodified>")),
         std::vector{folder("/d", "d", 784111777), file("/f", "f")}},
        {"a property reported 404 still counts when it carries text",
         multistatus("<D:response><D:href>/f</D:href><D:propstat><D:prop><D:getcontentlength>"
                     "9</D:getcontentlength></D:prop><D:status>HTTP/1.1 404 Not Found"
                     "</D:status></D:propstat></D:response>"),
         std::vector{file("/f", "f", 9)}},
        {"the last href of a response wins",
         multistatus("<D:response><D:href>/a</D:href><D:href>/b</D:href></D:response>"),
         std::vector{file("/b", "b")}},
        {"text inside an unknown child still fills the field",
         multistatus("<D:response><D:href><x:wrap>/w</x:wrap></D:href></D:response>"),
         std::vector{file("/w", "w")}},
        {"text after a nested end tag fills nothing",
         multistatus("<D:response><D:href><x:i>/a</x:i>/b</D:href></D:response>"),
         std::vector{file("/a", "a")}},
        {"an empty-element child leaves the field selected",
         multistatus("<D:response><D:href><x:i/>/w</D:href></D:response>"),
         std::vector{file("/w", "w")}},
        {"response without href left out",
         multistatus("<D:response><D:propstat/></D:response>" + response("/ok")),
         std::vector{file("/ok", "ok")}},
        {"a second response start discards the open one",
         "<D:response><D:href>/lost</D:href><D:response><D:href>/kept</D:href></D:response>",
         std::vector{file("/kept", "kept")}},
        {"full URL hrefs",
         multistatus(response("https://h.example:8443/dav/Docs/") + response("http://h.example") +
                     response("http://h.example/x?y#z")),
         std::vector{file("/dav/Docs", "Docs"), file("/", ""), file("/x?y#z", "x?y#z")}},
        {"relative href kept as it is", multistatus(response("docs/a/")),
         std::vector{file("docs/a", "a")}},
        {"percent-decoding",
         multistatus(response("/%E9") + response("/50%") + response("/%zz+%c3%a9") +
                     response("/dav/a%252Fb")),
         std::vector{file("/\xEF\xBF\xBD", "\xEF\xBF\xBD"), file("/50%", "50%"),
                     file("/%zz+é", "%zz+é"), file("/dav/a%2Fb", "a%2Fb")}},
        {"an encoded slash inside a name left out",
         multistatus(response("/ok") + response("/dav/a%2Fb")), std::vector{file("/ok", "ok")}},
        {"an encoded slash in lower case left out", multistatus(response("/dav/sub%2fx.txt")),
         std::vector<RemoteEntry>{}},
        {"an encoded slash in a full URL left out",
         multistatus(response("http://h.example/a%2F") + response("/ok")),
         std::vector{file("/ok", "ok")}},
        {"an empty href left out",
         multistatus("<D:response><D:href/></D:response><D:response><D:href></D:href>"
                     "</D:response>" +
                     response("/ok")),
         std::vector{file("/ok", "ok")}},
        {"root entry", multistatus(response("/", kDir)), std::vector{folder("/", "")}},
        {"cut after a complete tag in the second response keeps the first",
         "<D:multistatus>" + response("/first") + "<D:response><D:href>/sec",
         std::vector{file("/first", "first")}},
        {"unknown entity in a status goes unexamined",
         multistatus("<D:response><D:href>/a</D:href><D:status>&nbsp;</D:status></D:response>"),
         std::vector{file("/a", "a")}},
        {"cut inside a tag", "<D:multistatus>" + response("/first") + "<D:respo", std::nullopt},
        {"mismatched end tag", multistatus("<D:response><D:href>/a</d:href></D:response>"),
         std::nullopt},
        {"end tag with no open element", "</D:multistatus>", std::nullopt},
        {"unknown markup", multistatus("<!ELEMENT x>"), std::nullopt},
        // An "&" that starts no reference is the character itself: servers that do not
        // escape it in names are common, and refusing the listing would stop every pass.
        {"an ampersand that starts no reference is itself",
         multistatus(response("/a&nbsp;b") + response("/a&AMP;b") + response("/R&D") +
                     response("/a&b&amp;") + response("/&#+65;") + response("/&#;") +
                     response("/&#6A;") + response("/&#X41;") + response("/&#4294967296;") +
                     response("/&#0;") + response("/&#xD800;") + response("/&#x110000;") +
                     response("/x&") + response("/&;")),
         std::vector{file("/a&nbsp;b", "a&nbsp;b"), file("/a&AMP;b", "a&AMP;b"),
                     file("/R&D", "R&D"), file("/a&b&", "a&b&"), file("/&#+65;", "&#+65;"),
                     file("/&#;", "&#;"), file("/&#6A;", "&#6A;"), file("/&#X41;", "&#X41;"),
                     file("/&#4294967296;", "&#4294967296;"), file("/&#0;", "&#0;"),
                     file("/&#xD800;", "&#xD800;"), file("/&#x110000;", "&#x110000;"),
                     file("/x&", "x&"), file("/&;", "&;")}},
        {"references beside a raw ampersand are still replaced",
         multistatus(response("/Q&amp;A & R&#xE9;sum&#233; &lt;1&gt;")),
         std::vector{file("/Q&A & Résumé <1>", "Q&A & Résumé <1>")}},
        {"an earlier entry is not answered on failure",
         multistatus(response("/good") + "<D:response><D:href>/bad</D:hrefx></D:response>"),
         std::nullopt},
        {"dates in the RFC 3339 form, with Z or an offset",
         multistatus(
             response("/z", "<D:getlastmodified>2026-12-16T08:44:29Z</D:getlastmodified>") +
             response("/plus", "<D:getlastmodified>2026-12-16T09:44:29+01:00</D:getlastmodified>") +
             response("/frac",
                      "<D:getlastmodified> 2026-12-16T08:44:29.750Z </D:getlastmodified>") +
             response("/local", "<D:getlastmodified>2026-12-16T08:44:29</D:getlastmodified>")),
         std::vector{file("/z", "z", {}, 1797410669), file("/plus", "plus", {}, 1797410669),
                     file("/frac", "frac", {}, 1797410669), file("/local", "local")}},
    };
}

// Refusals must be of kind Protocol and carry some text, while the exact wording is checked only
// in the bounded and completeness tests. The text after ASSERT_TRUE is built only on failure, so
// read.error() is reached only when read holds an error.
TEST(Multistatus, ReadsTheFixtures) {
    for (const Case& c : cases()) {
        auto read = parse_multistatus(c.body);
        if (!c.entries) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().kind(), error::ErrorKind::Protocol) << c.name;
            EXPECT_FALSE(read.error().text().empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(read) << c.name << ": " << read.error().message();
        EXPECT_EQ(*read, *c.entries) << c.name;
    }
}

TEST(Multistatus, ReadingInPiecesGivesTheSameResult) {
    for (const Case& c : cases()) {
        // A step of 1 splits every tag, reference and multi-byte character across calls, while 7
        // and 64 cut at offsets unrelated to the markup; all three must match the whole-body
        // result.
        for (std::size_t step : {1u, 7u, 64u}) {
            MultistatusReader reader;
            bool failed = false;
            // Feeding stops at the first refusal, and substr clamps the last piece when the body
            // length is not a multiple of step; an empty body is never fed at all.
            for (std::size_t at = 0; at < c.body.size() && !failed; at += step) {
                failed = !reader.feed(std::string_view(c.body).substr(at, step));
            }
            // finish is called even after a failed feed and must then report failure too; for
            // refusals only the failure itself is checked here, not its kind.
            auto read = reader.finish();
            if (!c.entries) {
                EXPECT_FALSE(read) << c.name << " step " << step;
            } else {
                ASSERT_TRUE(read) << c.name << " step " << step << ": " << read.error().message();
                EXPECT_EQ(*read, *c.entries) << c.name << " step " << step;
            }
        }
    }
}

// Whoever must not take a listing for whole is told of each response left
// out, named as the server wrote it.
TEST(Multistatus, EachResponseLeftOutIsToldWithItsHref) {
    std::vector<std::string> told;
    ReadOptions options;
    // The lambda captures told by reference, so each report is appended in document order as the
    // reader meets it.
    options.on_unmapped = [&](const Unmapped& entry) { told.emplace_back(entry.href); };
    auto read = parse_multistatus(
        multistatus(response("/Mon%20Drive/sub%2Fx.txt") + "<D:response><D:href/></D:response>" +
                    response("/Mon%20Drive/kept.txt") + "<D:response><D:propstat/></D:response>"),
        options);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, std::vector{file("/Mon Drive/kept.txt", "kept.txt")});
    // The first href is reported with %20 decoded but %2F kept, and the responses with an empty
    // href and with none both report an empty string.
    EXPECT_EQ(told, (std::vector<std::string>{"/Mon Drive/sub%2Fx.txt", "", ""}));
}

// Whoever deletes what a listing lacks asks for a complete answer: one whose
// root element ends. A clean end of the connection proves nothing.
TEST(Multistatus, AnAnswerCutShortIsRefusedOnlyWhenCompletenessIsRequired) {
    // complete tells whether the strict reading must agree with the lax one or refuse the body.
    struct Row {
        std::string name;
        std::string body;
        std::size_t lax_entries;  // what the lax reading answers
        bool complete;
    };
    const std::string two = response("/Z/", kDir) + response("/Z/a.txt");
    // Trailing space after the closed root and a missing declaration still count as complete.
    // Every cut body, even an empty one, reads laxly as the entries fully closed before the cut.
    const Row rows[] = {
        {"whole answer", multistatus(two), 2, true},
        {"whole answer and trailing space", multistatus(two) + "\n\n", 2, true},
        {"whole answer without declaration", "<D:multistatus>" + two + "</D:multistatus>", 2, true},
        {"cut after the first response", "<D:multistatus>" + response("/Z/", kDir), 1, false},
        {"cut inside the second response",
         "<D:multistatus>" + response("/Z/", kDir) + "<D:response><D:href>/Z/a", 1, false},
        {"cut before the end tag of the root", "<D:multistatus>" + two, 2, false},
        {"only the declaration", "<?xml version=\"1.0\"?>", 0, false},
        {"empty body", "", 0, false},
    };
    ReadOptions strict;
    strict.require_complete = true;
    for (const Row& row : rows) {
        auto lax = parse_multistatus(row.body);
        ASSERT_TRUE(lax) << row.name << ": " << lax.error().message();
        EXPECT_EQ(lax->size(), row.lax_entries) << row.name;
        auto checked = parse_multistatus(row.body, strict);
        // A complete body must give exactly the lax entries, so the demand only adds a check and
        // never changes what is read; anything else fails with one fixed message whatever the cut.
        if (row.complete) {
            ASSERT_TRUE(checked) << row.name << ": " << checked.error().message();
            EXPECT_EQ(*checked, *lax) << row.name;
        } else {
            ASSERT_FALSE(checked) << row.name;
            EXPECT_EQ(checked.error().kind(), error::ErrorKind::Protocol) << row.name;
            EXPECT_EQ(checked.error().text(),
                      "réponse coupée : l'élément racine n'est jamais fermé")
                << row.name;
        }
    }
}

// Small bounds stand in for the real ones, which only a listing far larger
// than any folder reaches.
TEST(Multistatus, PastItsBoundsAListingFailsAndStopsGrowing) {
    // Each limit is exceeded by exactly one unit in some row: four entries against 3, a 17-byte
    // href against 16, and nine nested levels against 8.
    ReadOptions small;
    small.limits.entries = 3;
    small.limits.field_bytes = 16;
    small.limits.markup_bytes = 64;
    small.limits.depth = 8;
    // Builds levels open x tags followed by as many close tags, so nested(8) is eight deep; it has
    // no multistatus root, which the lax reading accepts.
    auto nested = [](int levels) {
        std::string open, close;
        for (int i = 0; i < levels; ++i) {
            open += "<x>";
            close += "</x>";
        }
        return open + close;
    };
    struct Row {
        std::string name;
        std::string body;
        std::optional<std::string> failure;  // none: read without fault
    };
    // Responses left out count against no limit, and text in an element that fills no field, like
    // the 40-byte status, is not held to field_bytes.
    const Row rows[] = {
        {"as many entries as allowed",
         multistatus(response("/a") + response("/b") + response("/c")), std::nullopt},
        {"one entry too many",
         multistatus(response("/a") + response("/b") + response("/c") + response("/d")),
         "liste trop longue : plus de 3 entrées"},
        {"entries left out do not count",
         multistatus(response("/a") + response("/b") + response("/c") +
                     "<D:response></D:response>"),
         std::nullopt},
        {"an href as long as allowed", multistatus(response("/" + std::string(15, 'h'))),
         std::nullopt},
        {"an href one byte too long", multistatus(response("/" + std::string(16, 'h'))),
         "texte trop long : plus de 16 octets"},
        {"a long text outside any field",
         multistatus("<D:status>" + std::string(40, 's') + "</D:status>" + response("/a")),
         std::nullopt},
        {"nesting as deep as allowed", nested(8), std::nullopt},
        {"nesting one level too deep", nested(9), "imbrication trop profonde : plus de 8 niveaux"},
    };
    for (const Row& row : rows) {
        auto read = parse_multistatus(row.body, small);
        if (!row.failure) {
            EXPECT_TRUE(read) << row.name << ": " << read.error().message();
            continue;
        }
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().kind(), error::ErrorKind::Protocol) << row.name;
        EXPECT_EQ(read.error().text(), *row.failure) << row.name;
    }
}

// A token that never ends (an href, a comment, a run of spaces) is refused as
// soon as more of it is held than the bound, however it is fed.
TEST(Multistatus, ATokenWithoutEndIsRefusedOnceItOutgrowsTheBound) {
    // field_bytes is set far above markup_bytes so that even the endless href meets the markup
    // bound first; the expected message is the markup one in all four cases.
    ReadOptions small;
    small.limits.markup_bytes = 64;
    small.limits.field_bytes = 1024;
    // Each pair is a head fed once and a character repeated without end: an unclosed href, a
    // comment, a run of space between tags and an attribute value.
    const std::pair<std::string, std::string> endless[] = {
        {"<D:multistatus><D:response><D:href>/", "h"},
        {"<D:multistatus><!--", "c"},
        {"<D:multistatus>", " "},
        {"<D:multistatus><D:response a=\"", "v"},
    };
    for (const auto& [head, unit] : endless) {
        MultistatusReader reader(small);
        ASSERT_TRUE(reader.feed(head)) << head;
        std::size_t fed = 0;
        Status status;
        // The loop needs a default Status that tests true. It feeds 16 bytes at a time and stops
        // at the first refusal, with 10000 bytes as a guard in case none comes.
        while (status && fed < 10'000) {
            status = reader.feed(std::string(16, unit[0]));
            fed += 16;
        }
        ASSERT_FALSE(status) << head;
        // The refusal must come within one chunk past the 64-byte bound, so at most 80 bytes of
        // the endless token are taken.
        EXPECT_LE(fed, 64u + 16u) << head;
        EXPECT_EQ(status.error().text(), "balisage trop long : plus de 64 octets") << head;
        // After a refusal the reader stays failed, so finish reports failure as well.
        EXPECT_FALSE(reader.finish()) << head;
    }
}

// The path is normalized, and a full URL is reduced to its path part, with // collapsing to /. A
// display name replaces the last segment as the name, and an entry with no href cannot be
// finished.
TEST(Multistatus, FinishEntryTable) {
    struct Row {
        std::optional<std::string> href;
        std::optional<std::string> display;
        std::string path;
        std::string name;
    };
    const Row rows[] = {
        {"/dav/Docs/", {}, "/dav/Docs", "Docs"},
        {"/dav/Docs/Mon%20fichier.pdf", {}, "/dav/Docs/Mon fichier.pdf", "Mon fichier.pdf"},
        {"https://dav.example/dav/Docs/", {}, "/dav/Docs", "Docs"},
        {"https://dav.example", {}, "/", ""},
        {"/dav/x.txt", "Rapport", "/dav/x.txt", "Rapport"},
        {"/", {}, "/", ""},
        {"docs/a/", {}, "docs/a", "a"},
        {"//", {}, "/", ""},
    };
    for (const Row& row : rows) {
        PartialEntry partial;
        partial.href = row.href;
        partial.display_name = row.display;
        auto entry = finish_entry(partial);
        // Every row sets href, which the failure messages dereference.
        ASSERT_TRUE(entry) << *row.href;
        EXPECT_EQ(entry->path, row.path) << *row.href;
        EXPECT_EQ(entry->name, row.name) << *row.href;
    }
    EXPECT_FALSE(finish_entry(PartialEntry{}));
}

TEST(Multistatus, NormalizesRemotePaths) {
    // All trailing slashes are removed, but the lone slash of / stays, an empty path becomes /,
    // and a relative path is left as it is.
    EXPECT_EQ(normalize_remote_path("/a/b/"), "/a/b");
    EXPECT_EQ(normalize_remote_path("/a//"), "/a");
    EXPECT_EQ(normalize_remote_path("/"), "/");
    EXPECT_EQ(normalize_remote_path(""), "/");
    EXPECT_EQ(normalize_remote_path("a"), "a");
}

TEST(Multistatus, RequestBodyIsTheFixedPropertyRequest) {
    // The size and the absence of a trailing newline pin the exact bytes sent; the search checks
    // the last two requested properties and the closing prop tag with their indentation.
    EXPECT_EQ(kPropfindBody.size(), 214u);
    EXPECT_FALSE(kPropfindBody.ends_with('\n'));
    EXPECT_NE(kPropfindBody.find("\n    <D:getlastmodified/>\n    <D:getetag/>\n  </D:prop>\n"),
              std::string::npos);
    // The reader itself accepts what the client sends, and finds no entry in it.
    auto read = parse_multistatus(kPropfindBody);
    // The request holds no response element, so reading it gives success with no entries.
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
}

TEST(Multistatus, LogExcerptCutsOnACharacterBoundary) {
    const std::string ascii(2000, 'a');
    // The excerpt is at most 1400 bytes: longer text is cut there, and text of 1400 bytes or fewer
    // comes back whole.
    EXPECT_EQ(propfind_log_excerpt(ascii).size(), 1400u);
    EXPECT_EQ(propfind_log_excerpt(std::string(1400, 'a')).size(), 1400u);
    EXPECT_EQ(propfind_log_excerpt("short"), "short");
    // byte 1400 (counting from 1) is the first of a two-byte character
    const std::string split = std::string(1399, 'a') + "é" + "zz";
    // Cutting at 1400 would keep half of é, so the excerpt ends after the 1399 a and drops the
    // character.
    EXPECT_EQ(propfind_log_excerpt(split), std::string(1399, 'a'));
    // a four-byte character straddling the limit goes whole
    const std::string emoji = std::string(1398, 'a') + "😀";
    // The emoji occupies bytes 1399 to 1402, so the excerpt backs up to the 1398 bytes before it.
    EXPECT_EQ(propfind_log_excerpt(emoji), std::string(1398, 'a'));
    const std::string exact = std::string(1398, 'a') + "é" + "z";
    // Here é ends exactly at byte 1400, so it stays and only the z is dropped.
    EXPECT_EQ(propfind_log_excerpt(exact), std::string(1398, 'a') + "é");
}

}  // namespace
}  // namespace vantorel::webdav
