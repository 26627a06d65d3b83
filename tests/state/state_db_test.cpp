/*
 * Tests StateDb, the store of sync rows over one SQLite file: opening and schema creation, upserts
 * and loads, subtree removal, the local detail and upload marks kept beside each row, the mount
 * points and root device kept beside the rows, and the generation that each clear advances so that
 * writes tagged with an older one are skipped. The helpers build rows, collect loaded paths, and
 * open a second raw SQLite connection to plant values the handle never writes or to read back the
 * stored schema text. Each test works on its own file in a fresh TempDir, so no state passes
 * between tests.
 */
#include "state/state_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vantorel::state {
namespace {

using test::TempDir;

// Builds a plain file row: not a folder, both sizes equal to `size`, both mtimes 100, so two calls
// with the same arguments compare equal.
StateEntry file_row(std::string path, std::int64_t size = 1) {
    return StateEntry{std::move(path), false, size, 100, size, 100};
}

// Reduces load_all to the set of paths; a failed load is recorded through EXPECT rather than
// aborting the test, and value_or then yields an empty set.
std::set<std::string> paths_of(StateDb& db) {
    auto rows = db.load_all();
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::set<std::string> paths;
    for (const auto& row : rows.value_or(std::vector<StateEntry>{})) {
        paths.insert(row.path);
    }
    return paths;
}

// Writes a value of any storage class straight into the file, behind the handle's back.
void raw_exec(const std::filesystem::path& file, const std::string& sql) {
    // A separate connection bypasses every check StateDb applies; an ASSERT failing here returns
    // only from this helper, not from the calling test.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // The text is copied before sqlite3_free releases it, and the connection is closed before the
    // assertion, so the assertion's early return leaves nothing open.
    std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Reads the CREATE statement SQLite stored for the entries table; returns an empty string when no
// such table exists.
std::string schema_sql(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'entries'", -1, &stmt,
                       nullptr);
    std::string sql;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        sql = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return sql;
}

// Pins the two SQL texts byte for byte: 301 and 435 characters, seven newlines each, no trailing
// newline. Other tests compare the stored schema against kCreateTableSql verbatim, so reindenting
// either string shows up here first.
TEST(StateDbSql, StatementTextsHaveTheirExactLayout) {
    EXPECT_EQ(kCreateTableSql.size(), 301u);
    EXPECT_EQ(kUpsertSql.size(), 435u);
    EXPECT_FALSE(kCreateTableSql.ends_with('\n'));
    EXPECT_FALSE(kUpsertSql.ends_with('\n'));
    EXPECT_EQ(std::count(kCreateTableSql.begin(), kCreateTableSql.end(), '\n'), 7);
    EXPECT_EQ(std::count(kUpsertSql.begin(), kUpsertSql.end(), '\n'), 7);
    EXPECT_NE(kCreateTableSql.find("\n                local_mtime   INTEGER\n            )"),
              std::string_view::npos);
    EXPECT_NE(kUpsertSql.find("\n                local_mtime  = excluded.local_mtime"),
              std::string_view::npos);
}

// The folders a and b do not exist yet and open must create them. The stored schema must equal
// kCreateTableSql with only its prefix rewritten, and a fresh connection must read the journal
// mode as wal, which stays with the file once set.
TEST(StateDbOpen, CreatesFolderWalFileAndStoresTheTableTextVerbatim) {
    TempDir dir;
    auto file = dir.path() / "a" / "b" / "state.db";
    auto db = StateDb::open(file);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_TRUE(std::filesystem::exists(file));
    // SQLite keeps the text as written, minus the IF NOT EXISTS clause.
    std::string stored(kCreateTableSql);
    // The prefix is 27 characters, so this relies on kCreateTableSql starting exactly with "CREATE
    // TABLE IF NOT EXISTS ".
    stored.replace(0, std::string("CREATE TABLE IF NOT EXISTS ").size(), "CREATE TABLE ");
    EXPECT_EQ(schema_sql(file), stored);

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
}

// The inner scope destroys the first handle before the second open, so the row must come back from
// the file itself.
TEST(StateDbOpen, ReopeningKeepsExistingRows) {
    TempDir dir;
    auto file = dir.path() / "state.db";
    {
        auto db = StateDb::open(file);
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE((*db)->upsert(file_row("/Z/a")).has_value());
    }
    auto db = StateDb::open(file);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(paths_of(**db), std::set<std::string>{"/Z/a"});
}

// A regular file stands where a parent folder must go, so creating the folder fails; the message
// must begin with the literal prefix, the folder that could not be made, and " : ".
TEST(StateDbOpen, UncreatableFolderIsAStateError) {
    TempDir dir;
    auto blocker = dir.path() / "file";
    { std::ofstream(blocker) << "x"; }
    auto db = StateDb::open(blocker / "sub" / "state.db");
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind(), error::ErrorKind::State);
    EXPECT_TRUE(db.error().text().starts_with("création de " + (blocker / "sub").string() + " : "))
        << db.error().text();
}

// 4096 bytes of 'x' lack the SQLite header, so open fails with SQLite's own message passed through
// unchanged, as a State error.
TEST(StateDbOpen, FileThatIsNotADatabaseIsAStateError) {
    TempDir dir;
    auto file = dir.path() / "state.db";
    { std::ofstream(file) << std::string(4096, 'x'); }
    auto db = StateDb::open(file);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind(), error::ErrorKind::State);
    EXPECT_EQ(db.error().text(), "file is not a database");
}

// The second upsert on the same path must overwrite every column, turning set values into NULL,
// rather than merge with the old row.
TEST(StateDbRows, UpsertReplacesEveryColumnNullsIncluded) {
    TempDir dir;
    auto db = StateDb::open(dir.path() / "state.db").value();
    ASSERT_TRUE(db->upsert(StateEntry{"/Z/f", false, 10, 20, 30, 40}).has_value());
    StateEntry replaced{"/Z/f", true, std::nullopt, -5, std::nullopt, std::nullopt};
    ASSERT_TRUE(db->upsert(replaced).has_value());
    auto rows = db->load_all();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), replaced);
}

// The path carries both quote characters, spaces and non-ASCII bytes, and the integers sit at the
// int64 limits; all must come back unchanged.
TEST(StateDbRows, PathsKeepTheirBytesAndExtremeValuesRoundTrip) {
    TempDir dir;
    auto db = StateDb::open(dir.path() / "state.db").value();
    StateEntry entry{"/Mon Drive/été/'quote\"", false, INT64_MAX, INT64_MIN, 0, -1};
    ASSERT_TRUE(db->upsert(entry).has_value());
    auto rows = db->load_all();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), entry);
}

// Clearing an empty table must still succeed; after two rows it must leave none.
TEST(StateDbRows, ClearEmptiesAndSucceedsOnAnEmptyTable) {
    TempDir dir;
    auto db = StateDb::open(dir.path() / "state.db").value();
    EXPECT_TRUE(db->clear().has_value());
    ASSERT_TRUE(db->upsert(file_row("/Z/a")).has_value());
    ASSERT_TRUE(db->upsert(file_row("/Z/b")).has_value());
    EXPECT_TRUE(db->clear().has_value());
    EXPECT_TRUE(paths_of(*db).empty());
}

// `removed` is the path passed to remove, `gone` the rows that must go with it, and `kept` the
// rows that must stay.
struct RemoveCase {
    std::string removed;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
};

class StateDbRemove : public ::testing::TestWithParam<RemoveCase> {};

// Every gone and kept path gets a row and an upload mark first; after one remove, exactly the kept
// rows and the kept marks may remain.
TEST_P(StateDbRemove, DeletesThePathAndExactlyItsSubtree) {
    const auto& c = GetParam();
    TempDir dir;
    auto db = StateDb::open(dir.path() / "state.db").value();
    for (const auto& path : c.gone) {
        ASSERT_TRUE(db->upsert(file_row(path)).has_value());
    }
    for (const auto& path : c.kept) {
        ASSERT_TRUE(db->upsert(file_row(path)).has_value());
    }
    // Each with the mark of an upload begun: a mark goes with its row, so that it never
    // applies to a later file at the same path.
    for (const auto& path : c.gone) {
        // The mark is tagged with the current generation, so it is written, not skipped.
        ASSERT_TRUE(db->mark_upload(path, UploadMark{5, 100, 200}, db->generation()).has_value());
    }
    for (const auto& path : c.kept) {
        ASSERT_TRUE(db->mark_upload(path, UploadMark{5, 100, 200}, db->generation()).has_value());
    }
    ASSERT_TRUE(db->remove(c.removed).has_value());
    EXPECT_EQ(paths_of(*db), std::set<std::string>(c.kept.begin(), c.kept.end()));
    for (const auto& path : c.gone) {
        // upload_mark succeeds with no mark for a removed path; the outer value() only unwraps the
        // success.
        EXPECT_EQ(db->upload_mark(path).value(), std::nullopt) << path;
    }
    for (const auto& path : c.kept) {
        EXPECT_EQ(db->upload_mark(path).value(), (UploadMark{5, 100, 200})) << path;
    }
}

// Each kept list holds paths that a prefix or pattern match would also catch: "/Z/a_bc" begins
// with "/Z/a_b" but is not below it, since the next character is not '/', and "/Z/aXb/x" would
// match if '_' stood for any one character.
INSTANTIATE_TEST_SUITE_P(
    Paths, StateDbRemove,
    ::testing::Values(
        // LIKE wildcards in the path are plain characters.
        RemoveCase{"/Z/a_b", {"/Z/a_b", "/Z/a_b/x", "/Z/a_b/x/y"}, {"/Z/aXb/x", "/Z/a_bc"}},
        RemoveCase{"/Z/50%", {"/Z/50%", "/Z/50%/x"}, {"/Z/500/x", "/Z/50%x"}},
        RemoveCase{"/Z/a\\b", {"/Z/a\\b", "/Z/a\\b/c"}, {"/Z/a\\\\b/c", "/Z/ab/c"}},
        RemoveCase{"/Z/[x]*", {"/Z/[x]*/y"}, {"/Z/x/y", "/Z/[x]z/y"}},
        // Case is significant: other folders that differ only by case stay.
        RemoveCase{"/Z/Docs", {"/Z/Docs", "/Z/Docs/x"}, {"/Z/Docs2", "/Z/docs/x", "/Z/DOCS/x"}},
        RemoveCase{"/Z/été", {"/Z/été/a"}, {"/Z/ÉTÉ/a", "/Z/étéa"}},
        // A sibling whose name begins with the removed one, and the parent itself.
        RemoveCase{"/Z/a", {"/Z/a/b"}, {"/Z", "/Z/ab", "/Z/a.b", "/Za/b"}},
        // Removing a path without a row still removes what lies below it.
        RemoveCase{"/Z/ghost", {"/Z/ghost/x"}, {"/Z/ghostly"}}));

// 7 is stored directly into is_dir, and any non-zero integer must load as a folder; a NULL size
// loads as an empty optional.
TEST(StateDbLoad, NonZeroIsDirIsAFolder) {
    TempDir dir;
    auto file = dir.path() / "state.db";
    auto db = StateDb::open(file).value();
    raw_exec(file, "INSERT INTO entries VALUES ('/Z/d', 7, NULL, NULL, NULL, NULL)");
    auto rows = db->load_all();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE(rows->front().is_dir);
    EXPECT_FALSE(rows->front().remote_size.has_value());
}

// `values` is the tuple inserted raw; `column_name` must appear in the error text.
struct BadRowCase {
    std::string values;
    std::string column_name;
};

class StateDbBadRow : public ::testing::TestWithParam<BadRowCase> {};

// The valid row upserted first shows that a single bad row fails the whole load, not just its own
// entry.
TEST_P(StateDbBadRow, UnexpectedStorageClassFailsTheLoad) {
    TempDir dir;
    auto file = dir.path() / "state.db";
    auto db = StateDb::open(file).value();
    ASSERT_TRUE(db->upsert(file_row("/Z/good")).has_value());
    raw_exec(file, "INSERT INTO entries VALUES " + GetParam().values);
    auto rows = db->load_all();
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), error::ErrorKind::State);
    EXPECT_NE(rows.error().text().find(GetParam().column_name), std::string::npos)
        << rows.error().text();
    // The connection stays usable after the failed load.
    EXPECT_TRUE(db->upsert(file_row("/Z/after")).has_value());
}

// One wrong storage class per column: text in is_dir, reals in remote_size and local_mtime, text
// in remote_mtime, a blob in local_size, a blob path, and a text path cast from a blob.
INSTANTIATE_TEST_SUITE_P(
    Values, StateDbBadRow,
    ::testing::Values(BadRowCase{"('/Z/t', 'yes', NULL, NULL, NULL, NULL)", "is_dir"},
                      BadRowCase{"('/Z/r', 0, 1.5, NULL, NULL, NULL)", "remote_size"},
                      BadRowCase{"('/Z/m', 0, NULL, 'x', NULL, NULL)", "remote_mtime"},
                      BadRowCase{"('/Z/b', 0, NULL, NULL, X'00', NULL)", "local_size"},
                      BadRowCase{"('/Z/l', 0, NULL, NULL, NULL, 2.5)", "local_mtime"},
                      BadRowCase{"(X'2F5A', 0, NULL, NULL, NULL, NULL)", "path"},
                      BadRowCase{"(CAST(X'2F5AFF' AS TEXT), 0, NULL, NULL, NULL, NULL)", "path"}));

// A file row with a fixed LocalDetail and the given digest; the default digest is empty, which is
// what a confirmed stamp leaves behind.
StateEntry detailed(std::string path, std::int64_t size, std::string digest = {}) {
    StateEntry row = file_row(std::move(path), size);
    row.local_detail =
        LocalDetail{123456789, 1'700'000'001, 987654321, 2049, 424242, std::move(digest)};
    return row;
}

TEST(StateDbLocalStamps, KeptBesideTheRowGoneWithItAndIgnoredOnceTheRowMovedOn) {
    TempDir dir;
    const auto file = dir.path() / "state.db";
    auto db = StateDb::open(file);
    ASSERT_TRUE(db.has_value());
    // The digest is built with an explicit length of 3, so every byte of the literal is kept and
    // must round-trip.
    ASSERT_TRUE((*db)->upsert(detailed("/Z/a", 5, std::string("\x01\x00\x02", 3))).has_value());
    ASSERT_TRUE((*db)->upsert(detailed("/Z/d/b", 6)).has_value());
    ASSERT_TRUE((*db)->upsert(file_row("/Z/old", 7)).has_value());
    auto rows = (*db)->load_all();
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    std::map<std::string, StateEntry> by_path;
    for (auto& row : *rows) {
        by_path[row.path] = row;
    }
    EXPECT_EQ(by_path["/Z/a"], detailed("/Z/a", 5, std::string("\x01\x00\x02", 3)));
    EXPECT_EQ(by_path["/Z/d/b"], detailed("/Z/d/b", 6));
    EXPECT_EQ(by_path["/Z/old"], file_row("/Z/old", 7));

    // A copy that keeps no detail writes the row again with another stamp: the detail left
    // from before no longer belongs to it.
    raw_exec(file, "UPDATE entries SET local_size = 9 WHERE path = '/Z/d/b'");
    // Written again without a detail, the row loses it.
    ASSERT_TRUE((*db)->upsert(file_row("/Z/a", 5)).has_value());
    // By now /Z/d/b's stored size differs from the one its detail was written with, /Z/a was
    // rewritten without one, and /Z/old never had one, so no row may load a detail.
    rows = (*db)->load_all();
    ASSERT_TRUE(rows.has_value());
    for (const auto& row : *rows) {
        EXPECT_FALSE(row.local_detail.has_value()) << row.path;
    }
    // /Z/d/c is written again with the same size 6 and mtime 100, so a leftover detail would still
    // fit its values; finding none shows that removing the parent folder deleted the detail rather
    // than leaving it to be ignored.
    ASSERT_TRUE((*db)->upsert(detailed("/Z/d/c", 6)).has_value());
    ASSERT_TRUE((*db)->remove("/Z/d").has_value());
    ASSERT_TRUE((*db)->upsert(file_row("/Z/d/c", 6)).has_value());
    rows = (*db)->load_all();
    ASSERT_TRUE(rows.has_value());
    for (const auto& row : *rows) {
        EXPECT_FALSE(row.local_detail.has_value()) << row.path;
    }
}

// confirm_local_stamp with 6 against the row's size 5 changes nothing; with 5 and 100, matching
// the row, only the digest is emptied. After a clear, a plain row with the same values finds no
// detail, so a clear removes details too.
TEST(StateDbLocalStamps, AConfirmedStampDropsItsDigestOnlyWhileTheRowHoldsIt) {
    TempDir dir;
    auto db = StateDb::open(dir.path() / "state.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->upsert(detailed("/Z/a", 5, "digest")).has_value());
    ASSERT_TRUE((*db)->confirm_local_stamp("/Z/a", 6, 100).has_value());
    EXPECT_EQ((*db)->load_all()->front().local_detail->digest, "digest");
    ASSERT_TRUE((*db)->confirm_local_stamp("/Z/a", 5, 100).has_value());
    EXPECT_EQ((*db)->load_all()->front(), detailed("/Z/a", 5));
    ASSERT_TRUE((*db)->upsert(detailed("/Z/a", 5, "again")).has_value());
    ASSERT_TRUE((*db)->clear().has_value());
    ASSERT_TRUE((*db)->upsert(file_row("/Z/a", 5)).has_value());
    EXPECT_FALSE((*db)->load_all()->front().local_detail.has_value());
}

// Writes tagged with the generation read before clear return Skipped and change nothing, for
// upsert and remove alike; the same calls with the new generation return Written.
TEST(StateDbGeneration, ClearAdvancesItAndStaleWritesAreSkipped) {
    TempDir dir;
    auto db = StateDb::open(dir.path() / "state.db").value();
    auto before = db->generation();
    ASSERT_EQ(db->upsert(file_row("/Z/a"), before), WriteOutcome::Written);
    ASSERT_EQ(db->upsert(file_row("/Z/b"), before), WriteOutcome::Written);

    ASSERT_TRUE(db->clear().has_value());
    auto after = db->generation();
    EXPECT_NE(after, before);

    // A pass that started before the reset records nothing after it.
    EXPECT_EQ(db->upsert(file_row("/Z/a"), before), WriteOutcome::Skipped);
    EXPECT_TRUE(paths_of(*db).empty());

    ASSERT_EQ(db->upsert(file_row("/Z/c"), after), WriteOutcome::Written);
    EXPECT_EQ(db->remove("/Z/c", before), WriteOutcome::Skipped);
    EXPECT_EQ(paths_of(*db), std::set<std::string>{"/Z/c"});
    EXPECT_EQ(db->remove("/Z/c", after), WriteOutcome::Written);
    EXPECT_TRUE(paths_of(*db).empty());
}

// A snapshot pairs its rows with the generation current when it was read, so writes tagged with it
// are skipped once a clear follows.
TEST(StateDbGeneration, SnapshotCarriesTheGenerationOfItsRows) {
    TempDir dir;
    auto db = StateDb::open(dir.path() / "state.db").value();
    ASSERT_TRUE(db->upsert(file_row("/Z/a")).has_value());
    auto first = db->load_snapshot();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->entries.size(), 1u);
    EXPECT_EQ(first->generation, db->generation());
    ASSERT_TRUE(db->clear().has_value());
    auto second = db->load_snapshot();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->entries.empty());
    EXPECT_NE(second->generation, first->generation);
}

// The mount points below the root live beside the rows too: each write
// replaces the whole list, a reset empties it, and a pass older than the
// reset cannot write it back.
TEST(StateDbMountPoints, ReplacedAsAWholeAndEmptiedWithTheRows) {
    TempDir dir;
    const auto file = dir.path() / "state.db";
    using Mounts = std::vector<std::pair<std::string, std::string>>;
    {
        auto db = StateDb::open(file).value();
        EXPECT_TRUE(db->load_snapshot()->mount_points.empty());
        const auto generation = db->generation();
        // The second call, with one pair, must replace the two-pair list outright; reopening shows
        // that only that pair was stored.
        ASSERT_EQ(
            db->set_mount_points({{"/Z/Photos", "8:1"}, {"/Z/Vid\xC3\xA9os", "8:2"}}, generation),
            WriteOutcome::Written);
        ASSERT_EQ(db->set_mount_points({{"/Z/Photos", "8:3"}}, generation), WriteOutcome::Written);
    }
    auto db = StateDb::open(file).value();
    EXPECT_EQ(db->load_snapshot()->mount_points, (Mounts{{"/Z/Photos", "8:3"}}));
    const auto before = db->generation();
    ASSERT_TRUE(db->clear().has_value());
    EXPECT_TRUE(db->load_snapshot()->mount_points.empty());
    EXPECT_EQ(db->set_mount_points({{"/Z/Photos", "8:1"}}, before), WriteOutcome::Skipped);
    EXPECT_TRUE(db->load_snapshot()->mount_points.empty());
}

// The root's device lives beside the rows, in a table of its own: it survives
// a reopening, goes with a reset, and a pass older than the reset cannot
// write it back.
TEST(StateDbRootDevice, KeptBesideTheRowsAndEmptiedWithThem) {
    TempDir dir;
    const auto file = dir.path() / "state.db";
    {
        auto db = StateDb::open(file).value();
        EXPECT_EQ(db->load_snapshot()->root_device, std::nullopt);
        const auto generation = db->generation();
        ASSERT_EQ(db->set_root_device("8:1", generation), WriteOutcome::Written);
        // The later device replaces the earlier one instead of adding a second entry.
        ASSERT_EQ(db->set_root_device("0:52", generation), WriteOutcome::Written);
    }
    auto db = StateDb::open(file).value();
    EXPECT_EQ(db->load_snapshot()->root_device, std::optional<std::string>("0:52"));
    const auto before = db->generation();
    ASSERT_TRUE(db->clear().has_value());
    EXPECT_EQ(db->load_snapshot()->root_device, std::nullopt);
    EXPECT_EQ(db->set_root_device("8:1", before), WriteOutcome::Skipped);
    EXPECT_EQ(db->load_snapshot()->root_device, std::nullopt);
    // The rows' own table is the one every copy of the program knows.
    std::string stored(kCreateTableSql);
    stored.replace(0, std::string("CREATE TABLE IF NOT EXISTS ").size(), "CREATE TABLE ");
    // The extra table for the root device must leave the entries schema text untouched.
    EXPECT_EQ(schema_sql(file), stored);
}

// The root's inode is kept beside its device; a file whose table was written
// before it had an inode column keeps its device, and learns the inode.
TEST(StateDbRootDevice, TheInodeIsKeptBesideTheDeviceAlsoInAFileWrittenBefore) {
    TempDir dir;
    const auto file = dir.path() / "state.db";
    // Builds the older table, which has no inode column, before StateDb first opens the file, so
    // open must add inode storage and keep the existing device.
    raw_exec(file,
             "CREATE TABLE sync_root (id INTEGER PRIMARY KEY CHECK (id = 1), device TEXT NOT "
             "NULL); INSERT INTO sync_root (id, device) VALUES (1, '8:1')");
    {
        auto db = StateDb::open(file).value();
        const auto snapshot = db->load_snapshot().value();
        EXPECT_EQ(snapshot.root_device, std::optional<std::string>("8:1"));
        EXPECT_EQ(snapshot.root_inode, std::nullopt);
        // The inode is above INT64_MAX, the largest SQLite integer, yet it must come back as the
        // same unsigned value.
        ASSERT_EQ(db->set_root_device("8:1", db->generation(), 0xFFFF'FFFF'FFFF'FFF0ULL),
                  WriteOutcome::Written);
    }
    auto db = StateDb::open(file).value();
    auto snapshot = db->load_snapshot().value();
    EXPECT_EQ(snapshot.root_device, std::optional<std::string>("8:1"));
    EXPECT_EQ(snapshot.root_inode, std::optional<std::uint64_t>(0xFFFF'FFFF'FFFF'FFF0ULL));
    // A device written without an inode forgets the one recorded with another.
    ASSERT_EQ(db->set_root_device("0:52", db->generation()), WriteOutcome::Written);
    snapshot = db->load_snapshot().value();
    EXPECT_EQ(snapshot.root_device, std::optional<std::string>("0:52"));
    EXPECT_EQ(snapshot.root_inode, std::nullopt);
}

// One thread upserts 400 rows tagged with the first generation while the main thread clears them.
// Any Written outcome after the flag was seen set, or any row left afterwards, means a stale write
// landed after the reset.
TEST(StateDbGeneration, NoStaleRowSurvivesAResetDuringAPass) {
    TempDir dir;
    auto db = StateDb::open(dir.path() / "state.db").value();
    auto generation = db->generation();
    std::atomic<bool> cleared{false};
    std::atomic<int> written_after_clear{0};
    std::thread pass([&] {
        for (int i = 0; i < 400; ++i) {
            // The flag is read before the upsert starts: when it is true, clear had already
            // returned, so that write must be Skipped.
            bool was_cleared = cleared.load();
            auto outcome = db->upsert(file_row("/Z/f" + std::to_string(i)), generation);
            // An ASSERT here returns only from the lambda; the thread still ends and is joined.
            ASSERT_TRUE(outcome.has_value());
            if (was_cleared && *outcome == WriteOutcome::Written) {
                ++written_after_clear;
            }
        }
    });
    // Gives the pass a head start so that the clear usually falls in the middle of it, with rows
    // already written.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(db->clear().has_value());
    cleared = true;
    pass.join();
    EXPECT_EQ(written_after_clear.load(), 0);
    EXPECT_TRUE(paths_of(*db).empty());
}

}  // namespace
}  // namespace vantorel::state
