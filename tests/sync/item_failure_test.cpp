/*
 * Checks how `scope_of` decides whether a failed step stays with its own item
 * (`FailureScope::Item`) or ends the whole pass (`FailureScope::Pass`), and the sentence
 * `left_for_next_pass` writes for an item left aside. Each case builds a fresh root/dir/item.txt,
 * changes it, then asks `scope_of` with the error, the root, the item's path and whether the item
 * was seen locally. Server answers 404, 409, 410 and 423 stay with the item, while 500, token,
 * account, network and record errors end the pass. For a local error, the outcome turns on what
 * the disk now shows.
 */
#include "sync/item_failure.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/sync_tree.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;
using test::kFolder;

// The local side as a step's failure finds it: root/dir/item.txt, written, then changed.
struct Case {
    std::string name;
    AppError error;
    // False stands for a download's new target: the item missing alone then ends the pass, though
    // a folder above it removed still leaves only the item aside.
    bool seen_locally;
    // Runs after the tree is written and before `scope_of` is asked, so it shapes the local side
    // the failure is judged against.
    std::function<void(const fs::path& root)> change;
    FailureScope expected;
};

TEST(ItemFailure, TheItemsOwnTroubleLeavesItAndEverythingElseEndsThePass) {
    const auto nothing = [](const fs::path&) {};
    const auto item_gone = [](const fs::path& root) { fs::remove(root / "dir/item.txt"); };
    const auto folder_gone = [](const fs::path& root) { fs::remove_all(root / "dir"); };
    const auto folder_now_a_file = [](const fs::path& root) {
        fs::remove_all(root / "dir");
        test::write_file(root / "dir", "a file in its place");
    };
    // Removes the item too, yet the case expects Pass: a missing root outweighs a missing item.
    const auto root_gone = [](const fs::path& root) { fs::remove_all(root); };
    // One local error shared by every local case, so only the disk's state and `seen_locally` set
    // the scope.
    const AppError local = AppError::other("lecture de …/dir/item.txt : erreur");
    const std::vector<Case> cases = {
        {"404 on its request", AppError::not_found(), true, nothing, FailureScope::Item},
        {"409 on its request", AppError::missing_parent(), true, nothing, FailureScope::Item},
        {"423 on its request", AppError::http(423), true, nothing, FailureScope::Item},
        {"410 on its request", AppError::http(410), true, nothing, FailureScope::Item},
        {"500 on its request", AppError::http(500), true, nothing, FailureScope::Pass},
        {"a refused token", AppError::unauthorized(), true, item_gone, FailureScope::Pass},
        {"a read-only account", AppError::read_only(), true, nothing, FailureScope::Pass},
        {"a full account", AppError::quota_exceeded(), true, nothing, FailureScope::Pass},
        {"the network, the item gone too", AppError::network("coupé"), true, item_gone,
         FailureScope::Pass},
        {"the record", AppError::state("disque plein"), true, item_gone, FailureScope::Pass},
        {"a local failure, the item still there", local, true, nothing, FailureScope::Pass},
        {"a local failure, the item removed", local, true, item_gone, FailureScope::Item},
        {"a local failure, a download's new target (never there)", local, false, item_gone,
         FailureScope::Pass},
        {"a local failure, the folder above removed", local, false, folder_gone,
         FailureScope::Item},
        {"a local failure, the folder above now a file", local, true, folder_now_a_file,
         FailureScope::Item},
        {"a local failure, the root itself gone", local, true, root_gone, FailureScope::Pass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new temporary directory per case keeps one case's removals from reaching the next.
        test::TempDir dir;
        const fs::path root = dir.path() / "Drive";
        test::write_tree(root, {{"dir", kFolder}, {"dir/item.txt", "x"}});
        c.change(root);
        const fs::path item = root / "dir/item.txt";
        EXPECT_EQ(scope_of(c.error, {root, item, c.seen_locally}), c.expected);
    }
}

// The sentence is the path, a fixed phrase, then either the server's code with its reason phrase
// (409 Conflict, 423 Locked) or the local error's text, closed by a period.
TEST(ItemFailure, TheSentenceGivesTheServersAnswerOrTheLocalFailure) {
    EXPECT_EQ(left_for_next_pass("/Z/a.txt", AppError::missing_parent()),
              "/Z/a.txt laissé de côté jusqu'à la prochaine passe : le serveur a répondu 409 "
              "Conflict.");
    EXPECT_EQ(left_for_next_pass("/Z/a.txt", AppError::http(423)),
              "/Z/a.txt laissé de côté jusqu'à la prochaine passe : le serveur a répondu 423 "
              "Locked.");
    EXPECT_EQ(left_for_next_pass("/Z/a.txt", AppError::other("lecture de /x/a.txt : absent")),
              "/Z/a.txt laissé de côté jusqu'à la prochaine passe : lecture de /x/a.txt : absent.");
}

}  // namespace
}  // namespace vantorel::sync
