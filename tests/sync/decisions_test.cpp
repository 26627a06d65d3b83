/*
 * Tests the decision layer of a sync pass. decide_file makes the per-path file decision from the
 * server listing, the local walk and the stored record. plan_pass combines that with rename and
 * folder-move detection and the folder table into a Plan of actions and folder lists. hold_back
 * and keep_deletions take paths out of the decisions, and PathTable holds the inputs. Helpers
 * build the three views from small numbers, and action_lines flattens actions to "Kind path"
 * strings so a whole plan compares in one assertion.
 */
#include "sync/decisions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::sync {
namespace {

using state::StateEntry;
using webdav::RemoteEntry;

// The name is everything after the last "/": "/Z/sub/a.txt" gives "a.txt". A path with no "/" is
// taken whole, because npos + 1 wraps to 0.
RemoteEntry server_file(std::string path, std::uint64_t size, std::int64_t mtime) {
    RemoteEntry e;
    e.name = path.substr(path.rfind('/') + 1);
    e.path = std::move(path);
    e.size = size;
    e.last_modified = mtime;
    return e;
}
// Folders all share last_modified 5, so only their paths tell them apart.
RemoteEntry server_folder(std::string path) {
    RemoteEntry e;
    e.name = path.substr(path.rfind('/') + 1);
    e.path = std::move(path);
    e.is_dir = true;
    e.last_modified = 5;
    return e;
}
// Going by the cases below, rs and rm are the server size and time recorded for the file, and ls
// and lm the local ones. Leaving a value out gives an incomplete row.
StateEntry file_row(std::string path, std::optional<std::int64_t> rs,
                    std::optional<std::int64_t> rm, std::optional<std::int64_t> ls,
                    std::optional<std::int64_t> lm) {
    return StateEntry{std::move(path), false, rs, rm, ls, lm};
}
// A file of size 20 and second 200 as the walk gives it, with the rest of its stamp.
LocalEntry detailed_local(std::uint32_t mtime_ns, std::int64_t ctime, std::uint64_t inode,
                          std::uint64_t size = 20, std::int64_t mtime = 200) {
    // The values 7 and 2049 are fixed here and in detailed_row, so only the nanoseconds, the
    // change time, the inode and, when passed, size and second vary between entries and rows.
    return LocalEntry(FileStamp{size, mtime, mtime_ns, 7, ctime, 2049, inode});
}
// The row of a file recorded with such a stamp.
StateEntry detailed_row(std::string path, std::uint32_t mtime_ns, std::int64_t ctime,
                        std::uint64_t inode, std::string digest = {}) {
    // The recorded sides are server 10 bytes at 100 and local 20 at 200, matching kServer and a
    // default detailed_local.
    StateEntry row = file_row(std::move(path), 10, 100, 20, 200);
    row.local_detail = state::LocalDetail{
        mtime_ns, ctime, 7, 2049, static_cast<std::int64_t>(inode), std::move(digest)};
    return row;
}
StateEntry folder_row(std::string path) {
    // Folder rows carry no stamps at all.
    return StateEntry{std::move(path), true, {}, {}, {}, {}};
}

// One row of the file decision table: the three views and the action.
struct FileCase {
    const char* what;
    // A missing remote, local or row means that view has no such path.
    std::optional<RemoteEntry> remote;
    std::optional<LocalEntry> local;
    std::optional<StateEntry> row;
    // No value means nothing should be done for the path.
    std::optional<ActionKind> action;
};

// The baseline views agree: the row records server 10/100 and local 20/200, so all three together
// call for nothing.
const RemoteEntry kServer = server_file("/Z/f", 10, 100);
const LocalEntry kLocal{20, 200, false};
const StateEntry kRow = file_row("/Z/f", 10, 100, 20, 200);

class FileTable : public ::testing::TestWithParam<FileCase> {};

// Entries are wrapped as RemoteItem and StoredItem and passed by pointer, with null for a view
// that has no such path.
TEST_P(FileTable, DecidesOnePath) {
    const auto& c = GetParam();
    std::optional<RemoteItem> remote;
    std::optional<StoredItem> row;
    if (c.remote) {
        remote.emplace(*c.remote);
    }
    if (c.row) {
        row.emplace(*c.row);
    }
    const auto got = decide_file(remote ? &*remote : nullptr, c.local ? &*c.local : nullptr,
                                 row ? &*row : nullptr);
    // Whether there is an action is checked before its kind is, and c.what names the failing case.
    ASSERT_EQ(got.has_value(), c.action.has_value()) << c.what;
    if (got) {
        EXPECT_EQ(got->kind, *c.action) << c.what;
    }
}

// How to read the table: a side has changed when its size or time differs from the row in either
// direction (local 199 against 200 counts). Changes on both sides, or both sides present with no
// row, give a conflict. A side gone while the other still matches the row gives a deletion there.
// A row missing either local value counts as a local change. A server entry and a row that both
// lack size and time give nothing. With detailed stamps, nanoseconds, change time and inode count
// too, unless the row has no detail.
INSTANTIATE_TEST_SUITE_P(
    Rows, FileTable,
    ::testing::Values(
        FileCase{"both, no row", kServer, kLocal, std::nullopt, ActionKind::Conflict},
        FileCase{"both unchanged", kServer, kLocal, kRow, std::nullopt},
        FileCase{"both changed", server_file("/Z/f", 11, 100), LocalEntry{20, 201, false}, kRow,
                 ActionKind::Conflict},
        FileCase{"server size changed", server_file("/Z/f", 11, 100), kLocal, kRow,
                 ActionKind::Download},
        FileCase{"server time changed", server_file("/Z/f", 10, 101), kLocal, kRow,
                 ActionKind::Download},
        FileCase{"local size changed", kServer, LocalEntry{21, 200, false}, kRow,
                 ActionKind::Upload},
        FileCase{"local time changed", kServer, LocalEntry{20, 199, false}, kRow,
                 ActionKind::Upload},
        FileCase{"row without local stamp", kServer, kLocal, file_row("/Z/f", 10, 100, {}, {}),
                 ActionKind::Upload},
        FileCase{"row with half a local stamp", kServer, kLocal, file_row("/Z/f", 10, 100, 20, {}),
                 ActionKind::Upload},
        FileCase{"server only, no row", kServer, std::nullopt, std::nullopt, ActionKind::Download},
        FileCase{"server only, changed", server_file("/Z/f", 10, 7), std::nullopt, kRow,
                 ActionKind::Download},
        FileCase{"server only, unchanged", kServer, std::nullopt, kRow, ActionKind::DeleteRemote},
        FileCase{"local only, no row", std::nullopt, kLocal, std::nullopt, ActionKind::Upload},
        FileCase{"local only, changed", std::nullopt, LocalEntry{3, 200, false}, kRow,
                 ActionKind::Upload},
        FileCase{"local only, unchanged", std::nullopt, kLocal, kRow, ActionKind::DeleteLocal},
        FileCase{"row only", std::nullopt, std::nullopt, kRow, std::nullopt},
        FileCase{"server without size or time, row without them",
                 RemoteEntry{"/Z/f", "f", false, std::nullopt, std::nullopt}, kLocal,
                 file_row("/Z/f", {}, {}, 20, 200), std::nullopt},
        FileCase{"server lost its size", RemoteEntry{"/Z/f", "f", false, std::nullopt, 100}, kLocal,
                 kRow, ActionKind::Download},
        FileCase{"local folder where the server has a file, no row", kServer,
                 LocalEntry{0, 0, true}, std::nullopt, ActionKind::Conflict},
        FileCase{"the whole stamp unchanged", kServer, detailed_local(5, 300, 41),
                 detailed_row("/Z/f", 5, 300, 41), std::nullopt},
        FileCase{"rewritten within the second", kServer, detailed_local(6, 300, 41),
                 detailed_row("/Z/f", 5, 300, 41), ActionKind::Upload},
        FileCase{"rewritten keeping its time, only the change time moved", kServer,
                 detailed_local(5, 301, 41), detailed_row("/Z/f", 5, 300, 41),
                 ActionKind::Upload},
        FileCase{"another file of the same size and time put in its place", kServer,
                 detailed_local(5, 300, 42), detailed_row("/Z/f", 5, 300, 41),
                 ActionKind::Upload},
        FileCase{"a row written before the detail was kept compares on size and second",
                 kServer, detailed_local(6, 301, 42), kRow, std::nullopt},
        FileCase{"found edited by its content", kServer,
                 [] {
                     // edited marks a file found changed by its content. It is uploaded even
                     // though its whole stamp matches the row.
                     LocalEntry e = detailed_local(5, 300, 41);
                     e.edited = true;
                     return e;
                 }(),
                 detailed_row("/Z/f", 5, 300, 41, "digest"), ActionKind::Upload},
        FileCase{"rewritten within the second, gone from the server", std::nullopt,
                 detailed_local(6, 300, 41), detailed_row("/Z/f", 5, 300, 41),
                 ActionKind::Upload}));

// The array follows ActionKind's order, because the kind indexes it. A Move line adds its source,
// as in "Move /Z/b <- /Z/a". Lines keep the iteration order of Actions.
std::vector<std::string> action_lines(const Actions& actions) {
    std::vector<std::string> lines;
    for (const auto& [path, action] : actions) {
        static const char* names[] = {"Download",    "Upload",       "Conflict",
                                      "DeleteLocal", "DeleteRemote", "Move"};
        std::string line = std::string(names[static_cast<int>(action.kind)]) + " " + path;
        if (action.kind == ActionKind::Move) {
            line += " <- " + action.from;
        }
        lines.push_back(line);
    }
    return lines;
}

// The record's local stamp for /Z/old.txt is 20/200, and the only new local file has 20/200 and no
// row. So the Upload and DeleteRemote pair becomes one Move, even into another folder and under a
// name with a space.
TEST(DetectRenames, OneDeletedAndOneNewFileOfTheSameStampBecomeOneMove) {
    RemoteEntries remote{{"/Z/old.txt", server_file("/Z/old.txt", 10, 100)}};
    LocalEntries local{{"/Z/sub/new name.txt", LocalEntry{20, 200, false}}};
    StoredEntries stored{{"/Z/old.txt", file_row("/Z/old.txt", 10, 100, 20, 200)}};
    EXPECT_EQ(action_lines(plan_pass(remote, local, stored).actions),
              std::vector<std::string>{"Move /Z/sub/new name.txt <- /Z/old.txt"});
}

// Two new files share stamp 20/200, so either could be the old file. Neither is picked, and the
// plain Upload and DeleteRemote actions stay.
TEST(DetectRenames, AmbiguousStampsYieldNoMove) {
    RemoteEntries remote{{"/Z/old.txt", server_file("/Z/old.txt", 10, 100)}};
    LocalEntries local{{"/Z/a.txt", LocalEntry{20, 200, false}},
                       {"/Z/b.txt", LocalEntry{20, 200, false}}};
    StoredEntries stored{{"/Z/old.txt", file_row("/Z/old.txt", 10, 100, 20, 200)}};
    EXPECT_EQ(action_lines(plan_pass(remote, local, stored).actions),
              (std::vector<std::string>{"Upload /Z/a.txt", "Upload /Z/b.txt",
                                        "DeleteRemote /Z/old.txt"}));

    // and two deletions for one new file
    RemoteEntries two{{"/Z/o1", server_file("/Z/o1", 1, 1)}, {"/Z/o2", server_file("/Z/o2", 1, 1)}};
    // The reverse: both recorded files o1 and o2 carry local stamp 20/200, so the single new file
    // has two possible sources and no move is made.
    LocalEntries one{{"/Z/n", LocalEntry{20, 200, false}}};
    StoredEntries rows{{"/Z/o1", file_row("/Z/o1", 1, 1, 20, 200)},
                       {"/Z/o2", file_row("/Z/o2", 1, 1, 20, 200)}};
    EXPECT_EQ(
        action_lines(plan_pass(two, one, rows).actions),
        (std::vector<std::string>{"Upload /Z/n", "DeleteRemote /Z/o1", "DeleteRemote /Z/o2"}));
}

// The server changed the old file (11/101 against the recorded 10/100), so its local absence is
// not a plain deletion. It is downloaded, and the new local file is uploaded on its own, with no
// Move.
TEST(DetectRenames, RenamedFileChangedOnTheServerIsDownloadedAndUploaded) {
    RemoteEntries remote{{"/Z/old.txt", server_file("/Z/old.txt", 11, 101)}};
    LocalEntries local{{"/Z/new.txt", LocalEntry{20, 200, false}}};
    StoredEntries stored{{"/Z/old.txt", file_row("/Z/old.txt", 10, 100, 20, 200)}};
    EXPECT_EQ(action_lines(plan_pass(remote, local, stored).actions),
              (std::vector<std::string>{"Upload /Z/new.txt", "Download /Z/old.txt"}));
}

// detect_renames runs directly on a ready action map. /Z/new has a row (local 5/5), so its Upload
// is an edit, not a new file. /Z/old's deletion either pairs with nothing or, in the second run,
// has a row without a local stamp. Both runs must leave the map unchanged.
TEST(DetectRenames, UploadWithARowOrDeletionWithoutStampTakesNoPart) {
    Actions actions{{"/Z/new", SyncAction{ActionKind::Upload, {}}},
                    {"/Z/old", SyncAction{ActionKind::DeleteRemote, {}}}};
    LocalEntries local{{"/Z/new", LocalEntry{20, 200, false}}};
    StoredEntries stored{{"/Z/new", file_row("/Z/new", 1, 1, 5, 5)},
                         {"/Z/old", file_row("/Z/old", 1, 1, 20, 200)}};
    auto copy = actions;
    detect_renames(copy, local, stored);
    EXPECT_EQ(copy, actions);

    StoredEntries no_stamp{{"/Z/old", file_row("/Z/old", 1, 1, {}, {})}};
    copy = actions;
    detect_renames(copy, local, no_stamp);
    EXPECT_EQ(copy, actions);
}

// Ten recorded files share every stamp value except the inode, 100 + i, and each reappears under a
// name in reversed order with the same inode and a change time of 301 instead of 300. Pairing must
// go by inode: f0 goes to g9 because both carry inode 100. Both lists are sorted, so the order of
// actions does not matter.
TEST(DetectRenames, FilesOfOneStampPairByTheirIdentityWhateverTheirSizesAndTimes) {
    RemoteEntries remote;
    // Builders are filled, then finished into the tables plan_pass takes.
    LocalEntries::Builder local(std::make_shared<PathPool>());
    std::vector<StateEntry> rows;
    std::vector<std::string> expected;
    RemoteEntries::Builder listed(std::make_shared<PathPool>());
    for (int i = 0; i < 10; ++i) {
        const std::string old = "/Z/d/f" + std::to_string(i);
        const std::string now = "/Z/e/g" + std::to_string(9 - i);
        listed.add(server_file(old, 10, 100));
        rows.push_back(detailed_row(old, 5, 300, 100 + static_cast<std::uint64_t>(i)));
        local.add(now, detailed_local(5, 301, 100 + static_cast<std::uint64_t>(i)));
        expected.push_back("Move " + now + " <- " + old);
    }
    std::sort(expected.begin(), expected.end());
    auto got =
        action_lines(plan_pass(std::move(listed).finish(), LocalEntries(std::move(local).finish()),
                               index_stored_entries(rows))
                         .actions);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

// The second entry keeps second 200 but has nanoseconds 6 against the recorded 5.
TEST(DetectRenames, ANewFileInTheInodeOfADeletedOneIsNoMove) {
    // The system gave the new file the inode the deleted one freed: another time, or the
    // same second with other nanoseconds, tells it from a move.
    for (const LocalEntry& item :
         {detailed_local(5, 301, 41, 20, 260), detailed_local(6, 301, 41)}) {
        // Both entries carry inode 41, the one recorded for /Z/old; the first has second 260
        // instead of 200.
        RemoteEntries remote{{"/Z/old", server_file("/Z/old", 10, 100)}};
        LocalEntries local{{"/Z/new", item}};
        StoredEntries stored{{"/Z/old", detailed_row("/Z/old", 5, 300, 41)}};
        EXPECT_EQ(action_lines(plan_pass(remote, local, stored).actions),
                  (std::vector<std::string>{"Upload /Z/new", "DeleteRemote /Z/old"}));
    }
}

// A folder gone locally whose recorded files moved into a new local folder.
struct FolderMoveCase {
    const char* what;
    // A pair's second value is the walked file, or nullopt for a folder.
    std::vector<std::pair<std::string, std::optional<LocalEntry>>> local;  // none: a folder
    std::vector<std::string> server_extra;  // files the record does not know, below /Z/d
    std::vector<std::string> actions;
    // Folders the plan must create on the server.
    std::vector<std::string> to_create_remotely;
    // Folders the plan must remove from the server.
    std::vector<std::string> to_remove_remotely;
};

class FolderMoves : public ::testing::TestWithParam<FolderMoveCase> {};

// As the cases show, /Z/d moves as one only when all of its recorded folders and files reappear in
// the same layout under one new folder, that folder has no folder /Z/d lacked, and the server
// holds nothing unrecorded below /Z/d. An extra new file does not prevent it. Otherwise the
// deepest sub-folder that did go whole moves, and the rest is decided file by file.
TEST_P(FolderMoves, AreOneMoveOnlyWhenTheWholeFolderWent) {
    const auto& c = GetParam();
    // Recorded: /Z/d, /Z/d/s, /Z/d/a (inode 1), /Z/d/s/b (inode 2); on the server as recorded.
    RemoteEntries::Builder remote(std::make_shared<PathPool>());
    remote.add(server_folder("/Z/d"));
    remote.add(server_folder("/Z/d/s"));
    remote.add(server_file("/Z/d/a", 10, 100));
    remote.add(server_file("/Z/d/s/b", 10, 100));
    for (const auto& extra : c.server_extra) {
        remote.add(server_file(extra, 3, 3));
    }
    LocalEntries::Builder local(std::make_shared<PathPool>());
    for (const auto& [path, item] : c.local) {
        // nullopt becomes a folder entry of size 0 and time 0.
        local.add(path, item ? *item : LocalEntry{0, 0, true});
    }
    const auto stored = index_stored_entries({folder_row("/Z/d"), folder_row("/Z/d/s"),
                                              detailed_row("/Z/d/a", 5, 300, 1),
                                              detailed_row("/Z/d/s/b", 5, 300, 2)});
    // The actions and both server-side folder lists are compared together, so a case also fixes
    // which folders are created and removed.
    const Plan plan =
        plan_pass(std::move(remote).finish(), LocalEntries(std::move(local).finish()), stored);
    EXPECT_EQ(action_lines(plan.actions), c.actions) << c.what;
    EXPECT_EQ(plan.folders_to_create_remotely, c.to_create_remotely) << c.what;
    EXPECT_EQ(plan.folders_to_remove_remotely, c.to_remove_remotely) << c.what;
}

// kA and kB carry the recorded nanoseconds 5 and the inodes 1 and 2 of a and b, with change time
// 301: files that were moved, not edited.
const LocalEntry kA = detailed_local(5, 301, 1);
const LocalEntry kB = detailed_local(5, 301, 2);

// The case strings contain spaces and commas, which gtest does not allow in test names, so the
// cases are named by index.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderMoves,
    ::testing::Values(
        FolderMoveCase{
            "renamed whole",
            {{"/Z/e", std::nullopt}, {"/Z/e/s", std::nullopt}, {"/Z/e/a", kA}, {"/Z/e/s/b", kB}},
            {},
            {"Move /Z/e <- /Z/d"},
            {},
            {}},
        FolderMoveCase{"renamed, with a new file in it",
                       {{"/Z/e", std::nullopt},
                        {"/Z/e/s", std::nullopt},
                        {"/Z/e/a", kA},
                        {"/Z/e/s/b", kB},
                        {"/Z/e/new", LocalEntry{4, 4, false}}},
                       {},
                       {"Move /Z/e <- /Z/d", "Upload /Z/e/new"},
                       {},
                       {}},
        FolderMoveCase{"moved into a folder of its own",
                       {{"/Z/x", std::nullopt},
                        {"/Z/x/e", std::nullopt},
                        {"/Z/x/e/s", std::nullopt},
                        {"/Z/x/e/a", kA},
                        {"/Z/x/e/s/b", kB}},
                       {},
                       {"Move /Z/x/e <- /Z/d"},
                       {"/Z/x"},
                       {}},
        FolderMoveCase{
            "the server holds a file the record does not know below it",
            {{"/Z/e", std::nullopt}, {"/Z/e/s", std::nullopt}, {"/Z/e/a", kA}, {"/Z/e/s/b", kB}},
            {"/Z/d/arrived"},
            // Only its sub-folder went whole.
            {"Move /Z/e/s <- /Z/d/s", "Download /Z/d/arrived", "Move /Z/e/a <- /Z/d/a"},
            {"/Z/e"},
            {}},
        FolderMoveCase{
            "its files went to two folders",
            {{"/Z/e", std::nullopt}, {"/Z/f", std::nullopt}, {"/Z/e/a", kA}, {"/Z/f/b", kB}},
            {},
            // Its sub-folder went whole, renamed and one level up.
            {"Move /Z/f <- /Z/d/s", "Move /Z/e/a <- /Z/d/a"},
            {"/Z/e"},
            {"/Z/d"}},
        FolderMoveCase{"the new folder holds a folder the old one did not",
                       {{"/Z/e", std::nullopt},
                        {"/Z/e/s", std::nullopt},
                        {"/Z/e/t", std::nullopt},
                        {"/Z/e/a", kA},
                        {"/Z/e/s/b", kB}},
                       {},
                       {"Move /Z/e/s <- /Z/d/s", "Move /Z/e/a <- /Z/d/a"},
                       {"/Z/e", "/Z/e/t"},
                       {"/Z/d"}},
        FolderMoveCase{"one file deleted, the rest moved",
                       {{"/Z/e", std::nullopt}, {"/Z/e/s", std::nullopt}, {"/Z/e/s/b", kB}},
                       {},
                       {"Move /Z/e/s <- /Z/d/s", "DeleteRemote /Z/d/a"},
                       {"/Z/e"},
                       {"/Z/d"}},
        FolderMoveCase{
            "every file moved, one of them out of the folder",
            {{"/Z/e", std::nullopt}, {"/Z/e/s", std::nullopt}, {"/Z/e/s/b", kB}, {"/Z/a", kA}},
            {},
            {"Move /Z/e/s <- /Z/d/s", "Move /Z/a <- /Z/d/a"},
            {"/Z/e"},
            {"/Z/d"}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Both sides with no row gets a row recorded; with a row (/Z/both-known), nothing happens. Server
// only with no row is created locally, and so is its child. Local only with no row is created
// remotely, and so is /Z/keep: it has a row, but it holds a new file to upload. Recorded but gone
// from the server is removed locally. Recorded but gone locally (/Z/srv-known) is removed
// remotely. Row only is forgotten, folder and file alike.
TEST(FolderTable, SortsEachListIntoOneOfSixOrNone) {
    RemoteEntries remote{
        {"/Z/both", server_folder("/Z/both")},
        {"/Z/both-known", server_folder("/Z/both-known")},
        {"/Z/srv", server_folder("/Z/srv")},
        {"/Z/srv/deep", server_folder("/Z/srv/deep")},
        {"/Z/srv-known", server_folder("/Z/srv-known")},
    };
    LocalEntries local{
        {"/Z/both", LocalEntry{0, 0, true}},      {"/Z/both-known", LocalEntry{0, 0, true}},
        {"/Z/loc", LocalEntry{0, 0, true}},       {"/Z/loc/deep", LocalEntry{0, 0, true}},
        {"/Z/loc-known", LocalEntry{0, 0, true}}, {"/Z/loc-known/sub", LocalEntry{0, 0, true}},
        {"/Z/keep", LocalEntry{0, 0, true}},      {"/Z/keep/new.txt", LocalEntry{1, 1, false}},
    };
    StoredEntries stored{
        {"/Z/both-known", folder_row("/Z/both-known")},
        {"/Z/srv-known", folder_row("/Z/srv-known")},
        {"/Z/loc-known", folder_row("/Z/loc-known")},
        {"/Z/loc-known/sub", folder_row("/Z/loc-known/sub")},
        {"/Z/keep", folder_row("/Z/keep")},
        {"/Z/gone", folder_row("/Z/gone")},
        {"/Z/gone-file", file_row("/Z/gone-file", 1, 1, 1, 1)},
    };
    const Plan plan = plan_pass(remote, local, stored);
    EXPECT_EQ(plan.folder_rows_to_record, std::vector<std::string>{"/Z/both"});
    EXPECT_EQ(plan.folders_to_create_locally, (std::vector<std::string>{"/Z/srv", "/Z/srv/deep"}));
    EXPECT_EQ(plan.folders_to_create_remotely,
              (std::vector<std::string>{"/Z/keep", "/Z/loc", "/Z/loc/deep"}));
    // Removals list children before their parents, so sub goes before loc-known.
    EXPECT_EQ(plan.folders_to_remove_locally,
              (std::vector<std::string>{"/Z/loc-known/sub", "/Z/loc-known"}));
    EXPECT_EQ(plan.folders_to_remove_remotely, std::vector<std::string>{"/Z/srv-known"});
    EXPECT_EQ(plan.folder_rows_to_forget, std::vector<std::string>{"/Z/gone"});
    EXPECT_EQ(plan.file_rows_to_forget, std::vector<std::string>{"/Z/gone-file"});
    EXPECT_EQ(action_lines(plan.actions), std::vector<std::string>{"Upload /Z/keep/new.txt"});
}

// /Z/d is gone from the server, but local /Z/d now holds /Z/d/moved, which matches /Z/x's recorded
// local stamp 2/2. So /Z/d is created remotely instead of removed locally. /Z/d/old is unchanged
// locally and gone from the server, so it is deleted locally and does not keep the folder. /Z/dx
// holds nothing and is removed.
TEST(FolderTable, AFileMovedIntoALocalFolderWhoseServerFolderWentKeepsIt) {
    // a Move into the folder needs it on the server; a deletion below it does not keep it
    RemoteEntries remote{{"/Z/x", server_file("/Z/x", 1, 1)}};
    LocalEntries local{{"/Z/d", LocalEntry{0, 0, true}},
                       {"/Z/d/moved", LocalEntry{2, 2, false}},
                       {"/Z/d/old", LocalEntry{3, 3, false}},
                       {"/Z/dx", LocalEntry{0, 0, true}}};
    StoredEntries stored{{"/Z/d", folder_row("/Z/d")},
                         {"/Z/dx", folder_row("/Z/dx")},
                         {"/Z/x", file_row("/Z/x", 1, 1, 2, 2)},
                         {"/Z/d/old", file_row("/Z/d/old", 9, 9, 3, 3)}};
    // "/Z/d/moved" is a rename of /Z/x; "/Z/dx" only shares a prefix with it
    const Plan plan = plan_pass(remote, local, stored);
    EXPECT_EQ(action_lines(plan.actions),
              (std::vector<std::string>{"Move /Z/d/moved <- /Z/x", "DeleteLocal /Z/d/old"}));
    EXPECT_EQ(plan.folders_to_remove_locally, std::vector<std::string>{"/Z/dx"});
    EXPECT_EQ(plan.folders_to_create_remotely, std::vector<std::string>{"/Z/d"});
}

// The local walk is empty. /Z/d holds a file the server changed (5/5 against the recorded 4/4), so
// it is downloaded and /Z/d is recreated locally. /Z/e holds only an unchanged file, whose local
// deletion goes through, so /Z/e is removed on the server.
TEST(FolderTable, ServerFolderGoneLocallyStaysWhenItHoldsSomethingToReceive) {
    RemoteEntries remote{{"/Z/d", server_folder("/Z/d")},
                         {"/Z/d/changed", server_file("/Z/d/changed", 5, 5)},
                         {"/Z/e", server_folder("/Z/e")},
                         {"/Z/e/same", server_file("/Z/e/same", 5, 5)}};
    StoredEntries stored{{"/Z/d", folder_row("/Z/d")},
                         {"/Z/d/changed", file_row("/Z/d/changed", 4, 4, 4, 4)},
                         {"/Z/e", folder_row("/Z/e")},
                         {"/Z/e/same", file_row("/Z/e/same", 5, 5, 5, 5)}};
    const Plan plan = plan_pass(remote, {}, stored);
    EXPECT_EQ(action_lines(plan.actions),
              (std::vector<std::string>{"Download /Z/d/changed", "DeleteRemote /Z/e/same"}));
    EXPECT_EQ(plan.folders_to_create_locally, std::vector<std::string>{"/Z/d"});
    EXPECT_EQ(plan.folders_to_remove_remotely, std::vector<std::string>{"/Z/e"});
}

// A server file and a local folder at /Z/p with no row: the file table gives Conflict, and the
// folder table, seeing a local-only folder, still creates it remotely.
TEST(FolderTable, AFileOnTheServerAndAFolderLocallyIsDecidedByBothTables) {
    RemoteEntries remote{{"/Z/p", server_file("/Z/p", 1, 1)}};
    LocalEntries local{{"/Z/p", LocalEntry{0, 0, true}}};
    const Plan plan = plan_pass(remote, local, {});
    EXPECT_EQ(action_lines(plan.actions), std::vector<std::string>{"Conflict /Z/p"});
    EXPECT_EQ(plan.folders_to_create_remotely, std::vector<std::string>{"/Z/p"});
}

// Keys are compared as raw bytes, with no case folding or Unicode normalisation. The three keys
// are all different byte strings, so the server file is downloaded and both local files are
// uploaded.
TEST(FolderTable, KeysDifferingInCaseOrNormalisationAreDifferentPaths) {
    RemoteEntries remote{{"/Z/Été", server_file("/Z/Été", 1, 1)}};
    LocalEntries local{{"/Z/\x45\xCC\x81t\xC3\xA9", LocalEntry{1, 1, false}},
                       {"/Z/été", LocalEntry{1, 1, false}}};
    EXPECT_EQ(action_lines(plan_pass(remote, local, {}).actions),
              (std::vector<std::string>{"Upload /Z/\x45\xCC\x81t\xC3\xA9", "Download /Z/Été",
                                        "Upload /Z/été"}));
}

// hold_back returns the held paths found in any view ("/Z/nothing-there" is in none). It erases,
// in place, every remote and stored entry at or below them, including "/Z/Photos/gone.jpg", which
// only the record had.
TEST(HeldPaths, APathHeldLocallyAndEverythingBelowItIsLeftOutOfTheDecisions) {
    RemoteEntries remote{{"/Z/Photos", server_folder("/Z/Photos")},
                         {"/Z/Photos/a.jpg", server_file("/Z/Photos/a.jpg", 1, 1)},
                         {"/Z/Photos2/b.jpg", server_file("/Z/Photos2/b.jpg", 1, 1)},
                         {"/Z/pipe", server_file("/Z/pipe", 1, 1)},
                         {"/Z/other.txt", server_file("/Z/other.txt", 1, 1)}};
    StoredEntries stored = index_stored_entries(
        {folder_row("/Z/Photos"), file_row("/Z/Photos/a.jpg", 1, 1, 1, 1),
         file_row("/Z/Photos/gone.jpg", 1, 1, 1, 1), file_row("/Z/Photos2/b.jpg", 1, 1, 1, 1),
         file_row("/Z/unused-link", 1, 1, 1, 1)});
    const std::vector<std::string> held{"/Z/Photos", "/Z/pipe", "/Z/nothing-there"};
    LocalEntries local;
    EXPECT_EQ(hold_back(held, remote, local, stored),
              (std::vector<std::string>{"/Z/Photos", "/Z/pipe"}));
    // a sibling whose name starts with the held name is not below it
    std::vector<std::string> remote_left;
    for (const auto& [path, _] : remote) {
        remote_left.emplace_back(path);
    }
    std::sort(remote_left.begin(), remote_left.end());
    EXPECT_EQ(remote_left, (std::vector<std::string>{"/Z/Photos2/b.jpg", "/Z/other.txt"}));
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored.contains("/Z/Photos2/b.jpg"));
    EXPECT_TRUE(stored.contains("/Z/unused-link"));
    // so nothing is deleted on either side nor downloaded through it
    const Plan plan = plan_pass(
        remote,
        {{"/Z/Photos2", LocalEntry{0, 0, true}}, {"/Z/Photos2/b.jpg", LocalEntry{1, 1, false}}},
        stored);
    // /Z/other.txt has no row, so it is downloaded. /Z/Photos2/b.jpg matches its row on both
    // sides. /Z/unused-link is a row alone, which gives nothing.
    EXPECT_EQ(action_lines(plan.actions), (std::vector<std::string>{"Download /Z/other.txt"}));
    EXPECT_TRUE(plan.folders_to_remove_remotely.empty());
    EXPECT_TRUE(plan.folders_to_create_locally.empty());
}

// In a folder whose listing left an entry out, nothing is deleted on either side, at any
// depth; what maps there still moves, and a deletion elsewhere goes unless a new file held
// back has its stamp (the other half of a rename).
TEST(KeptDeletions, NothingIsDeletedInAnIncompleteFolderNorTheOldHalfOfAWaitingRename) {
    const RemoteEntries remote{{"/Z/F", server_folder("/Z/F")},
                               {"/Z/F/gone-here.txt", server_file("/Z/F/gone-here.txt", 1, 1)},
                               {"/Z/F/sub", server_folder("/Z/F/sub")},
                               {"/Z/F/sub/x.txt", server_file("/Z/F/sub/x.txt", 1, 1)},
                               {"/Z/F/new-there.txt", server_file("/Z/F/new-there.txt", 1, 1)},
                               {"/Z/F2", server_folder("/Z/F2")},
                               {"/Z/F2/y.txt", server_file("/Z/F2/y.txt", 1, 1)},
                               {"/Z/moved.txt", server_file("/Z/moved.txt", 1, 1)}};
    const LocalEntries local{{"/Z/F", LocalEntry{0, 0, true}},
                             {"/Z/F/gone-there.txt", LocalEntry{1, 1, false}},
                             {"/Z/F2", LocalEntry{0, 0, true}}};
    const StoredEntries stored = index_stored_entries(
        {folder_row("/Z/F"), file_row("/Z/F/gone-here.txt", 1, 1, 1, 1),
         file_row("/Z/F/gone-there.txt", 1, 1, 1, 1), folder_row("/Z/F/sub"),
         file_row("/Z/F/sub/x.txt", 1, 1, 1, 1), folder_row("/Z/F2"),
         file_row("/Z/F2/y.txt", 1, 1, 1, 1), file_row("/Z/moved.txt", 1, 1, 7, 70)});
    // Without keep_deletions the plan deletes files on both sides below /Z/F, including its
    // sub-folder's file, and removes /Z/F/sub on the server.
    Plan plan = plan_pass(remote, local, stored);
    ASSERT_EQ(action_lines(plan.actions),
              (std::vector<std::string>{
                  "DeleteRemote /Z/F/gone-here.txt", "DeleteLocal /Z/F/gone-there.txt",
                  "Download /Z/F/new-there.txt", "DeleteRemote /Z/F/sub/x.txt",
                  "DeleteRemote /Z/F2/y.txt", "DeleteRemote /Z/moved.txt"}));
    ASSERT_EQ(plan.folders_to_remove_remotely, (std::vector<std::string>{"/Z/F/sub"}));

    // /Z/F is incomplete, and 7/70 is the stamp of a new local file held back. Every deletion at
    // or below /Z/F is dropped, along with the removal of /Z/F/sub, while the download there
    // stays. /Z/moved.txt's row has local stamp 7/70, so its DeleteRemote waits as the old half of
    // a rename. /Z/F2/y.txt's deletion goes ahead.
    keep_deletions(plan, {"/Z/F"}, {{7, 70}}, stored);
    EXPECT_EQ(action_lines(plan.actions), (std::vector<std::string>{"Download /Z/F/new-there.txt",
                                                                    "DeleteRemote /Z/F2/y.txt"}));
    EXPECT_TRUE(plan.folders_to_remove_remotely.empty());
}

// The stamps of new local files held back, at or below a held path; a file with a row is no
// new place of anything.
TEST(KeptDeletions, TheStampsOfNewFilesHeldBack) {
    const LocalEntries local{{"/Z/F/new", LocalEntry{0, 0, true}},
                             {"/Z/F/new/a.txt", LocalEntry{3, 30, false}},
                             {"/Z/F/b.txt", LocalEntry{4, 40, false}},
                             {"/Z/F/known.txt", LocalEntry{5, 50, false}},
                             {"/Z/F2/c.txt", LocalEntry{6, 60, false}}};
    const StoredEntries stored = index_stored_entries({file_row("/Z/F/known.txt", 5, 5, 5, 50)});
    // Held folder /Z/F/new gives its file a.txt (3/30), and b.txt gives 4/40. known.txt has a row
    // and is skipped, and F2/c.txt is not held. The expected list has b's stamp first.
    EXPECT_EQ(new_files_held({"/Z/F/new", "/Z/F/b.txt", "/Z/F/known.txt"}, local, stored),
              (std::vector<StampKey>{{4, 40}, {3, 30}}));
}

// Folders to create are ordered by depth, and by path within one depth: the three at depth 2, then
// /Z/a/x, then /Z/a/x/y. path_depth counts "/" characters, so "/Z/a/x" has 3 and "plain" has 0.
TEST(FolderTable, SortsAreStableByDepth) {
    const LocalEntries local{{"/Z/b", LocalEntry{0, 0, true}},
                             {"/Z/a/x/y", LocalEntry{0, 0, true}},
                             {"/Z/a", LocalEntry{0, 0, true}},
                             {"/Z/c", LocalEntry{0, 0, true}},
                             {"/Z/a/x", LocalEntry{0, 0, true}}};
    const Plan plan = plan_pass({}, local, {});
    EXPECT_EQ(plan.folders_to_create_remotely,
              (std::vector<std::string>{"/Z/a", "/Z/b", "/Z/c", "/Z/a/x", "/Z/a/x/y"}));
    EXPECT_EQ(path_depth("/Z/a/x"), 3u);
    EXPECT_EQ(path_depth("plain"), 0u);
}

// Iteration follows byte order, whatever the order of insertion. The path ending in bytes \xC3\xA9
// sorts after /Z/b because those bytes are above ASCII. A second add of /Z/b replaces the first
// (3/3 wins). find matches whole paths only, so "/Z/a/" and the prefix "/Z" are not found.
TEST(PathTables, KeepThePathsInByteOrderAndTheLastItemAddedForAPath) {
    PathTable<LocalEntry>::Builder builder(std::make_shared<PathPool>());
    builder.add("/Z/b", LocalEntry{1, 1, false});
    builder.add("/Z/a/x", LocalEntry{2, 2, false});
    builder.add("/Z/b", LocalEntry{3, 3, false});
    builder.add("/Z/\xC3\xA9", LocalEntry{4, 4, false});
    builder.add("/Z/a", LocalEntry{0, 0, true});
    const auto table = std::move(builder).finish();
    std::vector<std::string> paths;
    for (const auto& [path, _] : table) {
        paths.emplace_back(path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/Z/a", "/Z/a/x", "/Z/b", "/Z/\xC3\xA9"}));
    ASSERT_NE(table.find("/Z/b"), nullptr);
    EXPECT_EQ(*table.find("/Z/b"), (LocalEntry{3, 3, false}));
    EXPECT_EQ(table.find("/Z/a/"), nullptr);
    EXPECT_EQ(table.find("/Z"), nullptr);
    EXPECT_FALSE(table.contains("/Z/c"));
}

// Both builders share one pool. For a path the remote table already holds, keep returns that
// table's own string, so both keys point at the same bytes. A path only the walk has is kept with
// its own text.
TEST(PathTables, APathSeenOnSeveralSidesIsHeldOnce) {
    const auto pool = std::make_shared<PathPool>();
    RemoteEntries::Builder server(pool);
    server.add(server_file("/Z/both", 1, 1));
    const RemoteEntries remote = std::move(server).finish();
    PathTable<LocalEntry>::Builder local(pool);
    const std::string walked = "/Z/both";
    local.add_kept(local.keep(walked, remote), LocalEntry{1, 1, false});
    local.add_kept(local.keep("/Z/local only", remote), LocalEntry{1, 1, false});
    const auto table = std::move(local).finish();
    EXPECT_EQ(table.key_of("/Z/both")->data(), remote.key_of("/Z/both")->data());
    EXPECT_EQ(table.key_of("/Z/local only"), std::optional<std::string_view>("/Z/local only"));
}

TEST(PathTables, PathsOfAnyLengthOutliveTheirSource) {
    PathTable<LocalEntry>::Builder builder(std::make_shared<PathPool>());
    std::vector<std::string> paths;
    // many short paths over several blocks, and long ones beside them
    for (const auto& [length, count] : {std::pair{1, 1000}, std::pair{100, 1000},
                                        std::pair{16 * 1024 + 1, 10}, std::pair{70 * 1024, 10}}) {
        for (int i = 0; i < count; ++i) {
            std::string path = "/Z/" + std::to_string(i) + "-" + std::string(length, 'x');
            builder.add(path, LocalEntry{static_cast<std::uint64_t>(length), i, false});
            paths.push_back(path);
            path.assign(path.size(), '?');  // the table must not point here
        }
    }
    const auto table = std::move(builder).finish();
    // 1000 + 1000 + 10 + 10 = 2020 entries. Each must still be found by value after its source
    // string was overwritten, so lookups rest only on the table's own copies of the paths.
    ASSERT_EQ(table.size(), paths.size());
    for (const auto& path : paths) {
        ASSERT_NE(table.find(path), nullptr) << path.substr(0, 20);
    }
}

// Each entry must come back whole from entry_at: a name unlike the path's last segment, a folder,
// an entry without size or time. The loop runs once with paths the builder keeps itself and once
// with views held by another pool.
TEST(RemoteTables, GiveBackTheEntryAsTheServerDescribedIt) {
    RemoteEntry named = server_file("/Z/report.txt", 7, 70);
    named.name = "Rapport final.txt";
    RemoteEntry unsized{"/Z/blank", "blank", false, std::nullopt, std::nullopt};
    RemoteEntry replaced = server_file("/Z/twice", 1, 1);
    replaced.name = "first name";
    // The paths kept by the table, or held by another table (one view for both listings of
    // the same path).
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "paths held elsewhere" : "paths kept by the table");
        PathPool elsewhere;
        std::map<std::string, std::string_view> held;
        RemoteEntries::Builder builder(std::make_shared<PathPool>());
        for (const auto& entry :
             {named, server_folder("/Z/dir"), unsized, replaced, server_file("/Z/twice", 2, 2)}) {
            if (shared && !held.contains(entry.path)) {
                held[entry.path] = elsewhere.keep(entry.path);
            }
            // An empty view means the builder keeps the path in its own pool.
            builder.add(entry, shared ? held[entry.path] : std::string_view());
        }
        const RemoteEntries remote = std::move(builder).finish();
        EXPECT_EQ(remote.entry_at("/Z/report.txt"), named);
        EXPECT_EQ(remote.entry_at("/Z/dir"), server_folder("/Z/dir"));
        EXPECT_EQ(remote.entry_at("/Z/blank"), unsized);
        // the later listing of a path stands, name included
        EXPECT_EQ(remote.entry_at("/Z/twice"), server_file("/Z/twice", 2, 2));
        EXPECT_EQ(remote.entry_at("/Z/none"), std::nullopt);
        // Five adds but four distinct paths, because the second /Z/twice replaced the first.
        EXPECT_EQ(remote.size(), 4u);
    }
}

}  // namespace
}  // namespace vantorel::sync
