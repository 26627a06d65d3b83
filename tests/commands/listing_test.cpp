/*
 * Tests the helpers behind a remote folder listing: lower-casing names, removing duplicate paths,
 * sorting for display, the JSON form of an entry, and turning an Allow header into a zone's write
 * rights. Small builders fix each file's size at 10 and each folder's time at 5, so only the
 * values under test change. In the order test, duplicate removal runs before the sort, and ties in
 * the sort follow the path order that removal leaves.
 */
#include "commands/listing.hpp"

#include <gtest/gtest.h>

namespace vantorel::commands {
namespace {

using webdav::RemoteEntry;

// A file entry is never a folder and always has size 10; the modification time is optional, so
// duplicate tests can leave it out.
RemoteEntry file(std::string path, std::string name, std::optional<std::int64_t> mtime = {}) {
    return RemoteEntry{std::move(path), std::move(name), false, 10, mtime};
}
RemoteEntry folder(std::string path, std::string name) {
    // A folder gets no size and a fixed time of 5.
    return RemoteEntry{std::move(path), std::move(name), true, std::nullopt, 5};
}

// Keeps only the paths so that whole orderings can be compared in one check.
std::vector<std::string> paths(const std::vector<RemoteEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.path);
    }
    return out;
}

TEST(UnicodeLower, UsesTheFullMapping) {
    EXPECT_EQ(unicode_lower("ÉTÉ Zz"), "été zz");
    // A capital sigma ending a word becomes the final small sigma.
    EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑ"), "οδος σα");
    // Full mapping: one capital may give two code points.
    EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");
    // A byte that is not valid UTF-8 comes out as a fixed three-byte sequence instead of passing
    // through unchanged.
    EXPECT_EQ(unicode_lower("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(ListDirOrder, FoldersFirstThenLowerCaseNamesKeepingPathOrderForTies) {
    auto kept = drop_duplicate_paths(
        {file("/D/b", "b"), file("/D/a", "a"), file("/D/A", "A"), folder("/D/Z", "Z")});
    // After removal, the entries are in byte order of path: /D/A, /D/Z, /D/a, /D/b. The folder Z
    // then moves first, and the names A and a tie as "a", so /D/A stays ahead of /D/a.
    EXPECT_EQ(kept.dropped, 0u);
    sort_for_display(kept.entries);
    EXPECT_EQ(paths(kept.entries), (std::vector<std::string>{"/D/Z", "/D/A", "/D/a", "/D/b"}));
}

TEST(ListDirOrder, NamesAreComparedAsLowerCaseBytes) {
    std::vector<RemoteEntry> entries{file("/1", "été"), file("/2", "Zèbre"), file("/3", "Eau"),
                                     folder("/4", "zoo"), folder("/5", "Alpha")};
    sort_for_display(entries);
    // Folders come first, with "alpha" before "zoo". Among files, "eau" < "zèbre" < "été" because
    // the lowercase é starts with a byte above 'z'.
    EXPECT_EQ(paths(entries), (std::vector<std::string>{"/5", "/4", "/3", "/2", "/1"}));
}

TEST(ListDirDuplicates, KeepTheNewestOrTheOneWithATime) {
    struct Case {
        std::vector<RemoteEntry> input;
        std::optional<std::int64_t> kept_time;
        std::size_t dropped;
    };
    // One entry stays per path. A later time beats an earlier one, any time beats none, and -5
    // beats -7 as numbers. The dropped count is the number of entries removed.
    const Case cases[] = {
        {{file("/A/x", "x", 100), file("/A/x", "x", 200)}, 200, 1},
        {{file("/A/x", "x", 200), file("/A/x", "x", 100)}, 200, 1},
        {{file("/A/x", "x"), file("/A/x", "x", 100)}, 100, 1},
        {{file("/A/x", "x", -5), file("/A/x", "x"), file("/A/x", "x", -7)}, -5, 2},
        {{file("/A/x", "x")}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto out = drop_duplicate_paths(c.input);
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].last_modified, c.kept_time);
        EXPECT_EQ(out.dropped, c.dropped);
    }
}

TEST(ListDirDuplicates, FirstOfEqualTimesWinsAndPathsComeInByteOrder) {
    auto a = file("/A/x", "first", 7);
    auto b = file("/A/x", "second", 7);
    // With equal times of 7, b comes first in the input, so "second" is kept. In byte order,
    // "/A/x" sorts before its extension "/A/xy".
    auto out = drop_duplicate_paths({file("/A/xy", "xy"), b, file("/A/w", "w"), a});
    EXPECT_EQ(paths(out.entries), (std::vector<std::string>{"/A/w", "/A/x", "/A/xy"}));
    EXPECT_EQ(out.entries[1].name, "second");
    EXPECT_EQ(out.dropped, 1u);
}

TEST(ListingEntryJson, KeysInOrderAndNullsForMissingValues) {
    EXPECT_EQ(listing_entry_json(file("/a b", "a b", 3)).dump(),
              R"({"path":"/a b","name":"a b","isDir":false,"size":10,"lastModified":3})");
    EXPECT_EQ(listing_entry_json(RemoteEntry{"/f", "f", true, 4096, std::nullopt}).dump(),
              R"({"path":"/f","name":"f","isDir":true,"size":null,"lastModified":null})");
}

TEST(AllowRules, PutMustBeAWholePiece) {
    struct Case {
        std::string allow;
        bool put;
    };
    // PUT matches in any letter case once the spaces and tabs around each comma-separated piece
    // are trimmed. A longer word, a space inside the word, or a space used as a separator does not
    // count.
    const Case cases[] = {
        {"GET, put , PROPFIND", true},
        {"PUT", true},
        {"OPTIONS,\tPut\t", true},
        {"PUTS, POST", false},
        {"", false},
        {"GET,,HEAD", false},
        {"P UT", false},
        {"GET PUT", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allow_lists_put(c.allow), c.put) << c.allow;
    }
}

TEST(Zones, ServerAnswerAndForcedListsDecideTheRights) {
    const auto zone = folder("/Equipe", "Équipe");
    struct Case {
        std::optional<std::string> allow;
        std::vector<std::string> forced_writable;
        std::vector<std::string> forced_readonly;
        bool writable, server_writable, forced;
    };
    // No Allow header means writable. A path on the forced read-only list beats the writable list.
    // Matching is exact, so "/equipe" and "/Equipe/" do not touch "/Equipe". An empty header gives
    // no rights.
    const Case cases[] = {
        {std::nullopt, {}, {}, true, true, false},
        {"GET, PROPFIND", {}, {}, false, false, false},
        {"GET, PROPFIND", {"/Equipe"}, {}, true, false, true},
        {"PUT", {}, {"/Equipe"}, false, true, true},
        {"PUT", {"/Equipe"}, {"/Equipe"}, false, true, true},
        {std::nullopt, {"/equipe", "/Equipe/"}, {"/Equipe/"}, true, true, false},
        {"", {}, {}, false, false, false},
    };
    for (const auto& c : cases) {
        const Zone z = make_zone(zone, c.allow, c.forced_writable, c.forced_readonly);
        EXPECT_EQ(z.writable, c.writable);
        EXPECT_EQ(z.server_writable, c.server_writable);
        EXPECT_EQ(z.forced, c.forced);
        EXPECT_EQ(z.allow, c.allow);
    }
    // The header text is kept verbatim, spaces included, and is null when absent.
    EXPECT_EQ(make_zone(zone, " GET , PUT ", {}, {}).to_json().dump(),
              R"({"path":"/Equipe","name":"Équipe","writable":true,"serverWritable":true,)"
              R"("forced":false,"allow":" GET , PUT "})");
    EXPECT_EQ(make_zone(zone, std::nullopt, {}, {}).to_json().dump(),
              R"({"path":"/Equipe","name":"Équipe","writable":true,"serverWritable":true,)"
              R"("forced":false,"allow":null})");
}

}  // namespace
}  // namespace vantorel::commands
