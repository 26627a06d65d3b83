/*
 * Exercises Folder::open and place_of on a real directory tree, built fresh for each test by the
 * LocalTree fixture. Both calls return an outer result that fails with an error carrying message()
 * and text(), wrapping an optional that is empty when the path is held. A link or a pipe on the
 * way is held, whether or not creation is asked. A regular file on the way is an error, and a
 * missing folder is made only on request. Classification does not follow links, and paths outside
 * the root are refused.
 */
#include "localfs/localfs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace vantorel::localfs {
namespace {

namespace fs = std::filesystem;

// A sync root holding a folder, a file, a link to a folder outside, a link to
// a folder inside, and a pipe.
class LocalTree : public ::testing::Test {
  protected:
    // create_directories also makes root() itself, which TempDir does not provide; "away" points
    // outside the root, "alias" points back inside it.
    void SetUp() override {
        fs::create_directories(root() / "docs");
        std::ofstream(root() / "docs" / "a.txt") << "a";
        std::ofstream(root() / "plain.txt") << "plain";
        fs::create_directory(outside_.path() / "elsewhere");
        fs::create_directory_symlink(outside_.path() / "elsewhere", root() / "away");
        fs::create_directory_symlink(root() / "docs", root() / "alias");
        ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
    }
    // The root is a subfolder of dir_ so that its siblings, such as "root-link" and "escape", are
    // outside the root yet still inside the temporary directory.
    fs::path root() const { return dir_.path() / "root"; }

    test::TempDir dir_;
    // A separate directory gives "away" a target that is truly outside the root.
    test::TempDir outside_;
};

TEST_F(LocalTree, ALinkOrAPipeOnTheWayHoldsThePathEvenWhenCreating) {
    // The cases cover a link as the last component, a component under an outside link, a file
    // reached through an inside link, and a name below a pipe.
    for (const char* path : {"away", "away/new", "alias/a.txt", "pipe/x"}) {
        SCOPED_TRACE(path);
        for (const bool create : {false, true}) {
            auto folder = Folder::open(root(), root() / path, create);
            ASSERT_TRUE(folder.has_value()) << folder.error().message();
            // Success with an empty optional is the held outcome, the same for create false and
            // true.
            EXPECT_FALSE(folder->has_value());
        }
    }
    // nothing was made through the link
    EXPECT_TRUE(fs::is_empty(outside_.path() / "elsewhere"));
}

TEST_F(LocalTree, MissingFoldersAreCreatedOnlyWhenAsked) {
    auto absent = Folder::open(root(), root() / "new" / "deeper", false);
    ASSERT_FALSE(absent.has_value());
    // The error names the first missing component, "new", not the full requested path.
    EXPECT_EQ(absent.error().text(),
              "lecture de " + (root() / "new").string() + " : No such file or directory");

    auto made = Folder::open(root(), root() / "new" / "deeper", true);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_TRUE(made->has_value());
    // created() is true only when this call made the folder; the second open at 63 finds it and
    // reports false.
    EXPECT_TRUE((*made)->created());
    EXPECT_TRUE(fs::is_directory(root() / "new" / "deeper"));

    auto again = Folder::open(root(), root() / "new" / "deeper", true);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_FALSE((*again)->created());
}

TEST_F(LocalTree, AFileOnTheWayIsAnErrorNotAHeldPath) {
    // Even with create true, a regular file in the path is an error naming that file, unlike a
    // link or a pipe, which is held.
    auto folder = Folder::open(root(), root() / "plain.txt" / "x", true);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().text(),
              "création de " + (root() / "plain.txt").string() + " : Not a directory");
}

TEST_F(LocalTree, PlacesAreSeenWithoutFollowingLinks) {
    struct Case {
        const char* path;
        Kind kind;
    };
    // Both links and the pipe come out as Held, so neither target is looked at; an absent name is
    // Missing rather than an error.
    for (const auto& [path, kind] :
         {Case{"docs/a.txt", Kind::File}, Case{"docs", Kind::Folder}, Case{"away", Kind::Held},
          Case{"alias", Kind::Held}, Case{"pipe", Kind::Held}, Case{"none", Kind::Missing}}) {
        SCOPED_TRACE(path);
        auto place = place_of(root(), root() / path, false);
        ASSERT_TRUE(place.has_value() && place->has_value());
        EXPECT_EQ((*place)->look().kind, kind);
    }
    auto file = place_of(root(), root() / "docs" / "a.txt", false);
    // The size is 1 because SetUp wrote the single character "a" into a.txt.
    EXPECT_EQ((*file)->look().size, 1u);
}

TEST_F(LocalTree, APathOutsideTheRootIsRefused) {
    // The three refused paths are a folder in another tree, a ".." climb out of the root, and the
    // root itself.
    for (const fs::path& path : {outside_.path() / "elsewhere", root() / ".." / "escape", root()}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(place_of(root(), path, true).has_value());
    }
    // Refusing happens before anything is created, even with the create argument true.
    EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
}

TEST_F(LocalTree, TheRootMayItselfBeALinkOrEndWithASlash) {
    fs::create_directory_symlink(root(), dir_.path() / "root-link");
    // The root is given once as a link to it and once with a trailing slash; both must resolve
    // children the same way as the plain root.
    for (const fs::path& given : {dir_.path() / "root-link", fs::path(root().string() + "/")}) {
        SCOPED_TRACE(given.string());
        auto place = place_of(given, given / "docs" / "a.txt", false);
        ASSERT_TRUE(place.has_value()) << place.error().message();
        ASSERT_TRUE(place->has_value());
        EXPECT_EQ((*place)->look().kind, Kind::File);
    }
}

}  // namespace
}  // namespace vantorel::localfs
