// The decision table driven end to end: each scenario is data (the two trees
// and whether a first pass records them, the changes made afterwards, and what
// one pass must then do), run against real WebDAV servers. The tests change
// the server's side directly on its disk, which rules out servers that cache
// what they read from it (lighttpd keeps stale sizes).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "support/sync_pass_bench.hpp"
#include "sync/ignore.hpp"

// The table leaves the trailing fields of most scenarios at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

// One row of the decision table, filled by aggregate initialization in field order inside
// scenarios(); entries may stop after any field, which is why the missing-field-initializers
// warning is turned off above. The name is joined into the gtest parameter name by scenario_name,
// so it must be unique and made only of letters and digits, as every entry's is.
struct Scenario {
    const char* name;
    Tree server;        // the server's tree at the start
    Tree local;         // the local tree at the start
    // When true, the test converges both sides and asserts they match before any change, then
    // clears the events; when false, the first pass is itself the pass being checked, so the two
    // starting trees are what it must reconcile.
    bool record_first;  // a first pass brings both together and fills the record
    // Applied one after another through bench.apply, so an op may rely on an earlier one, as
    // local_copy("x.txt", "y.txt") relies on the rename that made x.txt.
    std::vector<Op> changes;
    // What the next pass does: its counts, conflicts (times masked) and
    // activities ("kind relative-path", sorted).
    std::string outcome;
    // Order here does not matter: the test sorts a copy before comparing it with the sorted output
    // of relative_activities.
    std::vector<std::string> activities;
    // Both sides once repeated passes have nothing left to do.
    Tree expected_server;
    // Because an empty tree means "same as the server", an empty local tree can be expected only
    // when expected_server is empty too, as in ZoneAndLocalFolderEmptiedLeaveNothingBehind.
    Tree expected_local;  // empty: same as expected_server
};

// Two top-level files' worth of cases at three depths: a top-level file, a file inside a folder,
// and a whole folder with a child. Most scenarios put it on the server only, with the local side
// empty, and let the recording pass copy it down.
const Tree kBase = {{"a.txt", "alpha"},
                    {"d", kFolder},
                    {"d/b.txt", "bravo"},
                    {"e", kFolder},
                    {"e/f.txt", "foxtrot"}};

// Takes the tree by value and returns the edited copy, so kBase is never changed. Drops run before
// additions, so a path in both lists keeps the added value. Dropping a folder leaves its children,
// so callers list both, as {"e", "e/f.txt"}.
Tree with(Tree tree, const Tree& add, const std::vector<std::string>& drop = {}) {
    for (const auto& d : drop) {
        tree.erase(d);
    }
    for (const auto& [k, v] : add) {
        tree[k] = v;
    }
    return tree;
}

// A function-local static, built on first call and shared by the test body, scenario_name and
// scenario_indices. A scenario's position in this vector is its test parameter, so inserting an
// entry shifts indices but leaves test names unchanged.
const std::vector<Scenario>& scenarios() {
    // Each entry gives: name, server tree, local tree, record_first, changes, outcome line,
    // activities, expected server tree, and the expected local tree only when it differs. Conflict
    // copies carry "T" where mask_times has replaced the time.
    static const std::vector<Scenario> all = {
        {"FirstPassCopiesEachSideKeepsIdenticalFilesAndSetsOthersAside",
         {{"s.txt", "from server"},
          {"sd", kFolder},
          {"sd/deep", kFolder},
          {"sd/deep/x.txt", "x"},
          {"common", kFolder},
          {"both.txt", "same"},
          {"common/two.txt", "server's"}},
         {{"l.txt", "from local"},
          {"ld", kFolder},
          {"ld/y.txt", "y"},
          {"common", kFolder},
          {"both.txt", "same"},
          {"common/two.txt", "mine"}},
         false,
         {},
         "down 3 up 2 moved 0 removed 0 pushed 0 conflicts [two (conflit Poste-Test T).txt]",
         {"conflict common/two.txt", "downloaded s.txt", "downloaded sd/deep/x.txt", "folder ld",
          "folder sd", "folder sd/deep", "uploaded l.txt", "uploaded ld/y.txt"},
         {{"s.txt", "from server"},
          {"sd", kFolder},
          {"sd/deep", kFolder},
          {"sd/deep/x.txt", "x"},
          {"common", kFolder},
          {"common/two.txt", "server's"},
          {"common/two (conflit Poste-Test T).txt", "mine"},
          {"both.txt", "same"},
          {"l.txt", "from local"},
          {"ld", kFolder},
          {"ld/y.txt", "y"}}},
        {"NothingChangedNothingDone",
         kBase,
         {},
         true,
         {},
         "down 0 up 0 moved 0 removed 0 pushed 0 conflicts []",
         {},
         kBase},
        {"ServerChangeIsDownloaded",
         kBase,
         {},
         true,
         {server_write("a.txt", "alpha, second version")},
         "down 1 up 0 moved 0 removed 0 pushed 0 conflicts []",
         {"downloaded a.txt"},
         with(kBase, {{"a.txt", "alpha, second version"}})},
        {"LocalChangeIsUploaded",
         kBase,
         {},
         true,
         {local_write("d/b.txt", "bravo 2")},
         "down 0 up 1 moved 0 removed 0 pushed 0 conflicts []",
         {"uploaded d/b.txt"},
         with(kBase, {{"d/b.txt", "bravo 2"}})},
        {"ChangeOnBothSidesKeepsBoth",
         kBase,
         {},
         true,
         {server_write("a.txt", "server's alpha"), local_write("a.txt", "my alpha")},
         "down 1 up 0 moved 0 removed 0 pushed 0 conflicts [a (conflit Poste-Test T).txt]",
         {"conflict a.txt"},
         with(kBase, {{"a.txt", "server's alpha"}, {"a (conflit Poste-Test T).txt", "my alpha"}})},
        {"DeletedOnTheServerIsRemovedLocally",
         kBase,
         {},
         true,
         {server_remove("d/b.txt")},
         "down 0 up 0 moved 0 removed 1 pushed 0 conflicts []",
         {"removed d/b.txt"},
         with(kBase, {}, {"d/b.txt"})},
        {"DeletedLocallyIsDeletedOnTheServer",
         kBase,
         {},
         true,
         {local_remove("a.txt")},
         "down 0 up 0 moved 0 removed 0 pushed 1 conflicts []",
         {"pushed a.txt"},
         with(kBase, {}, {"a.txt"})},
        {"DeletedLocallyButChangedOnTheServerComesBack",
         kBase,
         {},
         true,
         {local_remove("a.txt"), server_write("a.txt", "alpha, edited")},
         "down 1 up 0 moved 0 removed 0 pushed 0 conflicts []",
         {"downloaded a.txt"},
         with(kBase, {{"a.txt", "alpha, edited"}})},
        {"DeletedOnTheServerButChangedLocallyGoesBack",
         kBase,
         {},
         true,
         {server_remove("a.txt"), local_write("a.txt", "alpha, mine")},
         "down 0 up 1 moved 0 removed 0 pushed 0 conflicts []",
         {"uploaded a.txt"},
         with(kBase, {{"a.txt", "alpha, mine"}})},
        {"LocalRenameIsOneMove",
         kBase,
         {},
         true,
         {local_rename("a.txt", "d/a renamed.txt")},
         "down 0 up 0 moved 1 removed 0 pushed 0 conflicts []",
         {"moved d/a renamed.txt"},
         with(kBase, {{"d/a renamed.txt", "alpha"}}, {"a.txt"})},
        // The copy bears the same size and time: the renamed file is told by its inode.
        {"RenameBesideACopyOfItIsAMoveAndAnUpload",
         kBase,
         {},
         true,
         {local_rename("a.txt", "x.txt"), local_copy("x.txt", "y.txt")},
         "down 0 up 1 moved 1 removed 0 pushed 0 conflicts []",
         {"moved x.txt", "uploaded y.txt"},
         with(kBase, {{"x.txt", "alpha"}, {"y.txt", "alpha"}}, {"a.txt"})},
        {"RenamedLocallyAndChangedOnTheServer",
         kBase,
         {},
         true,
         {local_rename("a.txt", "z.txt"), server_write("a.txt", "alpha 3")},
         "down 1 up 1 moved 0 removed 0 pushed 0 conflicts []",
         {"downloaded a.txt", "uploaded z.txt"},
         with(kBase, {{"a.txt", "alpha 3"}, {"z.txt", "alpha"}})},
        {"NewServerFolderTreeIsCreatedParentsFirst",
         kBase,
         {},
         true,
         {server_mkdir("n/m/o"), server_write("n/m/f.txt", "f"), server_mkdir("empty")},
         "down 1 up 0 moved 0 removed 0 pushed 0 conflicts []",
         {"downloaded n/m/f.txt", "folder empty", "folder n", "folder n/m", "folder n/m/o"},
         with(kBase, {{"n", kFolder},
                      {"n/m", kFolder},
                      {"n/m/o", kFolder},
                      {"n/m/f.txt", "f"},
                      {"empty", kFolder}})},
        {"NewLocalFolderTreeIsCreatedOnTheServer",
         kBase,
         {},
         true,
         {local_mkdir("p/q"), local_write("p/q/g.txt", "g")},
         "down 0 up 1 moved 0 removed 0 pushed 0 conflicts []",
         {"folder p", "folder p/q", "uploaded p/q/g.txt"},
         with(kBase, {{"p", kFolder}, {"p/q", kFolder}, {"p/q/g.txt", "g"}})},
        {"FolderRemovedOnTheServerIsRemovedLocally",
         kBase,
         {},
         true,
         {server_remove("e")},
         "down 0 up 0 moved 0 removed 2 pushed 0 conflicts []",
         {"removed e/f.txt"},
         with(kBase, {}, {"e", "e/f.txt"})},
        {"FolderRemovedOnTheServerStaysWithSomethingToUploadBelow",
         kBase,
         {},
         true,
         {server_remove("e"), local_write("e/new.txt", "new")},
         "down 0 up 1 moved 0 removed 1 pushed 0 conflicts []",
         {"folder e", "removed e/f.txt", "uploaded e/new.txt"},
         with(kBase, {{"e/new.txt", "new"}}, {"e/f.txt"})},
        {"FolderRemovedLocallyIsDeletedOnTheServer",
         kBase,
         {},
         true,
         {local_remove("e")},
         "down 0 up 0 moved 0 removed 0 pushed 2 conflicts []",
         {"pushed e", "pushed e/f.txt"},
         with(kBase, {}, {"e", "e/f.txt"})},
        {"FolderRemovedLocallyStaysWhenTheServerChangedSomethingBelow",
         kBase,
         {},
         true,
         {local_remove("e"), server_write("e/f.txt", "foxtrot 2")},
         "down 1 up 0 moved 0 removed 0 pushed 0 conflicts []",
         {"downloaded e/f.txt", "folder e"},
         with(kBase, {{"e/f.txt", "foxtrot 2"}})},
        {"FolderRenamedLocallyIsOneMoveOfTheFolder",
         kBase,
         {},
         true,
         {local_rename("e", "e renamed")},
         "down 0 up 0 moved 1 removed 0 pushed 0 conflicts []",
         {"moved e renamed"},
         with(kBase, {{"e renamed", kFolder}, {"e renamed/f.txt", "foxtrot"}}, {"e", "e/f.txt"})},
        // (A zone gone from the drive is an error instead, whatever the local side holds.)
        {"ZoneAndLocalFolderEmptiedLeaveNothingBehind",
         kBase,
         {},
         true,
         {server_remove("a.txt"), server_remove("d"), server_remove("e"), local_remove("a.txt"),
          local_remove("d"), local_remove("e")},
         "down 0 up 0 moved 0 removed 0 pushed 0 conflicts []",
         {},
         {},
         {}},
        {"IgnoredNamesAndFoldersStayWhereTheyAre",
         {{".DS_Store", "mac"},
          {"~$budget.xlsx", "lock"},
          {"~$archives", kFolder},
          {"~$archives/inside.txt", "hidden"},
          {"ok.txt", "ok"}},
         {{"Thumbs.db", "win"},
          {"._rapport.pdf", "fork"},
          {".~lock.doc.odt#", "office"},
          {"doc.odt", "doc"},
          {"old.pdf.vantorel-part", "partial"},
          {".vantorel", kFolder},
          {".vantorel/x", "own"}},
         false,
         {},
         "down 1 up 1 moved 0 removed 0 pushed 0 conflicts []",
         {"downloaded ok.txt", "uploaded doc.odt"},
         {{".DS_Store", "mac"},
          {"~$budget.xlsx", "lock"},
          {"~$archives", kFolder},
          {"~$archives/inside.txt", "hidden"},
          {"ok.txt", "ok"},
          {"doc.odt", "doc"}},
         {{"Thumbs.db", "win"},
          {"._rapport.pdf", "fork"},
          {".~lock.doc.odt#", "office"},
          {"doc.odt", "doc"},
          // a partial file no transfer is using is a leftover: removed
          {".vantorel", kFolder},
          {".vantorel/x", "own"},
          {"ok.txt", "ok"}}},
        {"AccentsSpacesAndSignsInNames",
         {{"Été 2026", kFolder}, {"Été 2026/Réunion d'équipe.txt", "r"}, {"é", "composed"}},
         {{"a b", kFolder},
          {"a b/c d 100% #1 +&.txt", "c"},
          {"e\xCC\x81", "decomposed"},
          {"Ça va ?", "q"}},
         false,
         {},
         "down 2 up 3 moved 0 removed 0 pushed 0 conflicts []",
         {"downloaded Été 2026/Réunion d'équipe.txt", "downloaded é", "folder a b",
          "folder Été 2026", "uploaded a b/c d 100% #1 +&.txt", "uploaded e\xCC\x81",
          "uploaded Ça va ?"},
         {{"Été 2026", kFolder},
          {"Été 2026/Réunion d'équipe.txt", "r"},
          {"é", "composed"},
          {"a b", kFolder},
          {"a b/c d 100% #1 +&.txt", "c"},
          {"e\xCC\x81", "decomposed"},
          {"Ça va ?", "q"}}},
        {"NestedAccentedFoldersGoBothWays",
         {{"Année 2026", kFolder},
          {"Année 2026/Réunions d'équipe", kFolder},
          {"Année 2026/Réunions d'équipe/Œuvre n°1.txt", "server"}},
         {{"Été", kFolder},
          {"Été/Comptes rendus", kFolder},
          {"Été/Comptes rendus/Ça & là", kFolder},
          {"Été/Comptes rendus/Ça & là/Déjà vu #2.txt", "local"}},
         false,
         {},
         "down 1 up 1 moved 0 removed 0 pushed 0 conflicts []",
         {"downloaded Année 2026/Réunions d'équipe/Œuvre n°1.txt", "folder Année 2026",
          "folder Année 2026/Réunions d'équipe", "folder Été", "folder Été/Comptes rendus",
          "folder Été/Comptes rendus/Ça & là",
          "uploaded Été/Comptes rendus/Ça & là/Déjà vu #2.txt"},
         {{"Année 2026", kFolder},
          {"Année 2026/Réunions d'équipe", kFolder},
          {"Année 2026/Réunions d'équipe/Œuvre n°1.txt", "server"},
          {"Été", kFolder},
          {"Été/Comptes rendus", kFolder},
          {"Été/Comptes rendus/Ça & là", kFolder},
          {"Été/Comptes rendus/Ça & là/Déjà vu #2.txt", "local"}}},
    };
    // Returned by reference; the static outlives every test, so references taken from it in test
    // bodies stay valid.
    return all;
}

// Converts each recorded activity to the table's "kind relative-path" form. A path kZone +
// "/d/b.txt" becomes "d/b.txt"; a path outside the zone is kept whole. Sorting makes the
// comparison independent of the order the pass emitted them in.
std::vector<std::string> relative_activities(const RecordingEvents& events) {
    std::vector<std::string> lines;
    // The trailing slash means a path equal to kZone itself is not cut, and neither is a sibling
    // whose name merely begins with the zone's name.
    const std::string prefix = std::string(kZone) + "/";
    for (const auto& a : events.activities()) {
        std::string path = a.path.starts_with(prefix) ? a.path.substr(prefix.size()) : a.path;
        lines.push_back(std::string(sync::activity_kind_text(a.kind)) + " " + path);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// False as soon as any component of rel is one that is_ignored rejects. So an item below an
// ignored folder is hidden however ordinary its own name, as "~$archives/inside.txt" is.
bool visible(const std::string& rel) {
    for (auto part : fs::path(rel)) {
        if (sync::is_ignored(part.string())) {
            return false;
        }
    }
    return true;
}

// The parameter is (server kind, index into scenarios()). The fixture holds no state; each test
// builds its own PassBench.
class PassScenarios
    : public ::testing::TestWithParam<std::tuple<LocalDavServer::Kind, std::size_t>> {};

// Checks one scenario in three stages: the single pass after the changes (counts, activities,
// progress bounds), both trees after convergence, and the record's rows against both trees.
TEST_P(PassScenarios, OnePassDoesWhatTheTableSaysAndRepeatedPassesConverge) {
    const auto [kind, index] = GetParam();
    const Scenario& s = scenarios()[index];
    // A fresh bench per test, so scenarios never see each other's files or record.
    PassBench bench(kind);
    if (!bench.ready()) {
        GTEST_SKIP() << kind_name(kind) << " cannot be started here";
    }
    bench.put_server(s.server);
    bench.put_local(s.local);
    // Clearing the events after the recording pass keeps its downloads out of the activities
    // compared below.
    if (s.record_first) {
        bench.converge();
        ASSERT_EQ(bench.server_tree(), bench.local_tree());
        bench.events().clear();
    }
    // Applied after the record is written, so the next pass sees each change as a difference from
    // the record rather than as first-pass content.
    for (const auto& op : s.changes) {
        bench.apply(op);
    }

    auto outcome = bench.pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome_text(*outcome), s.outcome);
    auto expected_activities = s.activities;
    std::sort(expected_activities.begin(), expected_activities.end());
    EXPECT_EQ(relative_activities(bench.events()), expected_activities);
    // Events without a total are skipped. An event with a total must never report more done than
    // that total: 50 000 of 50 000 passes, 50 001 fails, naming the file.
    for (const auto& p : bench.events().progress_events()) {
        if (p.total) {
            EXPECT_LE(p.done, *p.total) << p.name;
        }
    }

    bench.converge();
    // Binds to a member of the static table entry, so the reference never dangles.
    const Tree& expected_local = s.expected_local.empty() ? s.expected_server : s.expected_local;
    // Times are masked on both trees so that conflict copy names match the table's "T" form
    // whatever minute the pass ran in.
    EXPECT_EQ(mask_times(bench.server_tree()), s.expected_server);
    EXPECT_EQ(mask_times(bench.local_tree()), expected_local);

    // The record holds one row per visible item of both sides, files with the
    // size of what both sides hold and the local stamp of the local file.
    std::set<std::string> expected_rows;
    // Keeps paths that are on both sides and visible, prefixed as the record keys are. For
    // example, "d/b.txt" becomes kZone + "/d/b.txt". One-sided or ignored items such as Thumbs.db
    // therefore expect no row.
    for (const auto& [rel, content] : bench.local_tree()) {
        if (visible(rel) && bench.server_tree().contains(rel)) {
            expected_rows.insert(std::string(kZone) + "/" + rel);
        }
    }
    const auto rows = bench.rows();
    std::set<std::string> row_paths;
    for (const auto& [path, row] : rows) {
        row_paths.insert(path);
        // The reverse of the prefix added above: the key kZone + "/d/b.txt" maps to local_root() /
        // "d/b.txt".
        const fs::path local = bench.local_root() / path.substr(std::string(kZone).size() + 1);
        // Folders, and rows whose local file is absent, are not size-checked. For a file,
        // local_size must equal its size on disk and remote_size must equal local_size, so a row
        // written from a cut-off transfer fails here.
        if (!row.is_dir && fs::exists(local)) {
            EXPECT_EQ(row.local_size, static_cast<std::int64_t>(fs::file_size(local))) << path;
            EXPECT_EQ(row.remote_size, row.local_size) << path;
        }
    }
    // Compared as sets of paths: an extra row for a hidden or one-sided item fails just as a
    // missing row does.
    EXPECT_EQ(row_paths, expected_rows);
}

// Yields the kind's name, an underscore, then the scenario name, for example the kind name
// followed by "_NothingChangedNothingDone". gtest needs these unique and limited to letters,
// digits and underscores, which holds while scenario names are distinct and alphanumeric.
std::string scenario_name(
    const ::testing::TestParamInfo<std::tuple<LocalDavServer::Kind, std::size_t>>& info) {
    return std::string(kind_name(std::get<0>(info.param))) + "_" +
           scenarios()[std::get<1>(info.param)].name;
}

// Indices 0 to size−1, one per scenario, fed to ValuesIn so that adding a table entry adds a test
// with no other edit.
std::vector<std::size_t> scenario_indices() {
    std::vector<std::size_t> out(scenarios().size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = i;
    }
    return out;
}

// Every scenario runs against each of the three server kinds. A kind that cannot start here is
// skipped inside the test body rather than failing.
INSTANTIATE_TEST_SUITE_P(Servers, PassScenarios,
                         ::testing::Combine(::testing::Values(LocalDavServer::Kind::Apache,
                                                              LocalDavServer::Kind::Rclone,
                                                              LocalDavServer::Kind::Nginx),
                                            ::testing::ValuesIn(scenario_indices())),
                         scenario_name);

}  // namespace
}  // namespace vantorel::test
