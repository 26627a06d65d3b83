/*
 * Tests the local file helpers used when downloading and uploading: comparing folders by path
 * components, taking and checking file names, building numbered names, and saving a download
 * without replacing anything. The download tests run in a temporary folder. A callback writes the
 * temporary file it is handed and returns a Status, and the tests then check the final name, every
 * file's content, and what is left in the folder.
 */
#include "commands/local_files.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantorel::commands {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& text) {
    // Creates or truncates the file and writes the text as raw bytes.
    std::ofstream(p, std::ios::binary) << text;
}

TEST(SameLocalFolder, ComparesByComponents) {
    struct Case {
        std::string a, b;
        bool same;
    };
    // Trailing and doubled slashes and "." parts are ignored, while letter case, being absolute,
    // and ".." all count. So "x/.." is not folded, and a parent is not the same as its child.
    const Case cases[] = {
        {"/home/u/Drive", "/home/u/Drive/", true},
        {"/home/u/Drive", "/home//u/./Drive", true},
        {"/home/u/Drive", "/home/u/drive", false},
        {"/home/u/Drive", "home/u/Drive", false},
        {"/home/u/Drive", "/home/u/x/../Drive", false},
        {"/", "//", true},
        {"", ".", true},
        {"/a", "/a/b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_local_folder(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(FileNames, OfDrivePaths) {
    EXPECT_EQ(file_name_of("/Equipe/Docs/a.pdf"), "a.pdf");
    EXPECT_EQ(file_name_of("a.pdf"), "a.pdf");
    // A trailing slash leaves an empty last name.
    EXPECT_EQ(file_name_of("/Equipe/"), "");
    // An empty name, ".", ".." or a trailing slash is refused with an Other error whose message
    // starts with a fixed prefix. Only exact dot names are refused, so "..a" passes.
    for (const char* bad : {"/Equipe/", "", "/x/.", "/x/..", ".."}) {
        auto name = local_file_name(bad);
        ASSERT_FALSE(name) << bad;
        EXPECT_EQ(name.error().kind(), error::ErrorKind::Other);
        EXPECT_TRUE(name.error().message().starts_with("Nom de fichier inutilisable")) << bad;
    }
    EXPECT_EQ(local_file_name("/x/..a").value(), "..a");
}

TEST(FileNames, OfUploadedLocalPaths) {
    EXPECT_EQ(upload_file_name("/tmp/x/rapport.txt"), "rapport.txt");
    // Trailing slashes and a final "." are skipped to reach the last real name.
    EXPECT_EQ(upload_file_name("/tmp/x/dir/./"), "dir");
    EXPECT_EQ(upload_file_name("/tmp/a\xFF"), "a\xEF\xBF\xBD");
    // A root, a bare dot or a final ".." gives no name.
    for (const char* bad : {"", "/", ".", "/tmp/x/..", "./"}) {
        EXPECT_EQ(upload_file_name(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(join_drive_path("/Equipe/", "r.txt"), "/Equipe/r.txt");
    EXPECT_EQ(join_drive_path("/", "r.txt"), "/r.txt");
    // Extra trailing slashes of the folder collapse into one separator.
    EXPECT_EQ(join_drive_path("/A//", "r.txt"), "/A/r.txt");
}

TEST(NumberedNames, KeepTheExtension) {
    EXPECT_EQ(numbered_name("rapport.pdf", 0), "rapport.pdf");
    EXPECT_EQ(numbered_name("rapport.pdf", 1), "rapport (1).pdf");
    // The number goes before the last dot only. A name with no dot, or whose only dot leads, gets
    // the number at its end.
    EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(numbered_name("Makefile", 1), "Makefile (1)");
    EXPECT_EQ(numbered_name(".bashrc", 3), ".bashrc (3)");
}

TEST(DownloadWithoutReplacing, TakesTheFirstFreeNameAndLeavesOthersAlone) {
    test::TempDir dir;
    write(dir.path() / "rapport.pdf", "mine");
    write(dir.path() / "rapport (1).pdf", "mine too");
    auto saved = download_without_replacing(dir.path(), "rapport.pdf", [](const fs::path& tmp) {
        EXPECT_TRUE(tmp.filename().string().starts_with(".vantorel"));
        write(tmp, "theirs");
        return Status{};
    });
    ASSERT_TRUE(saved) << saved.error().message();
    // rapport.pdf and rapport (1).pdf are taken, so the download lands in rapport (2).pdf. The
    // count of three files shows the temporary file did not stay behind.
    EXPECT_EQ(*saved, dir.path() / "rapport (2).pdf");
    EXPECT_EQ(read(*saved), "theirs");
    EXPECT_EQ(read(dir.path() / "rapport.pdf"), "mine");
    EXPECT_EQ(read(dir.path() / "rapport (1).pdf"), "mine too");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(DownloadWithoutReplacing, ANameTakenDuringTheTransferIsNotReplaced) {
    test::TempDir dir;
    auto saved = download_without_replacing(dir.path(), "a.txt", [&](const fs::path& tmp) {
        write(tmp, "downloaded");
        write(dir.path() / "a.txt", "created meanwhile");
        return Status{};
    });
    ASSERT_TRUE(saved);
    // The name is taken only after the transfer, yet the file made in the meantime is kept and the
    // download moves to the next number.
    EXPECT_EQ(saved->filename(), "a (1).txt");
    EXPECT_EQ(read(dir.path() / "a.txt"), "created meanwhile");
}

TEST(DownloadWithoutReplacing, AFailedTransferLeavesNothing) {
    test::TempDir dir;
    auto saved = download_without_replacing(dir.path(), "a.txt", [](const fs::path& tmp) {
        write(tmp, "half");
        return Status(fail(AppError::network("cut")));
    });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), AppError::network("cut"));
    // The partly written temporary file is removed and the callback's error is returned unchanged.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DownloadWithoutReplacing, AFailureNamesTheFileAskedFor) {
    test::TempDir dir;
    auto saved = download_without_replacing(dir.path(), "a.txt", [](const fs::path& tmp) {
        return Status(fail(AppError::other("écriture de " + tmp.string() + " : disque plein")));
    });
    ASSERT_FALSE(saved);
    // A message naming the temporary path is rewritten to name the requested file in the folder.
    EXPECT_EQ(saved.error(), AppError::other("écriture de " + (dir.path() / "a.txt").string() +
                                             " : disque plein"));
}

TEST(DownloadWithoutReplacing, ABrokenLinkCountsAsTaken) {
    test::TempDir dir;
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "a.txt");
    auto saved = download_without_replacing(dir.path(), "a.txt", [](const fs::path& tmp) {
        write(tmp, "x");
        return Status{};
    });
    ASSERT_TRUE(saved);
    // A link pointing to nothing still counts as taken, so the check does not follow links, and
    // the link itself is left in place.
    EXPECT_EQ(saved->filename(), "a (1).txt");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "a.txt"));
}

}  // namespace
}  // namespace vantorel::commands
