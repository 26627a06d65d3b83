/*
 * Checks the local transfer helpers. ProgressCounter forwards progress to an events sink only when
 * it has something new to show. partial_path_for names a partial file beside its target, and
 * local_file_stamp reads the size and modification time of a path. Progress events are captured by
 * test::RecordingEvents and reduced to their done values by dones for comparison.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <memory>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync/recording_events.hpp"
#include "sync/transfer.hpp"

namespace vantorel::sync {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint64_t> dones(const test::RecordingEvents& events) {
    std::vector<std::uint64_t> out;
    for (const auto& p : events.progress_events()) {
        out.push_back(p.done);
    }
    return out;
}

// An event is sent when the whole percentage done * 100 / total changes: 300, 600 and 1000 of 1000
// are 30%, 60% and 100%.
TEST(ProgressRule, OneEventPerNewWholePercentage) {
    auto events = std::make_shared<test::RecordingEvents>();
    ProgressCounter counter("rapport.pdf", Direction::Down, events);
    counter.update(300, 1000);
    counter.update(600, 1000);
    counter.update(1000, 1000);
    EXPECT_EQ(dones(*events), (std::vector<std::uint64_t>{300, 600, 1000}));
    const auto all = events->progress_events();
    EXPECT_EQ(all[0].name, "rapport.pdf");
    EXPECT_EQ(all[0].direction, Direction::Down);
    EXPECT_EQ(all[0].total, std::optional<std::uint64_t>(1000));
}

// The first update reports even at 0% (1 of 1000). After that each new percentage reports once, at
// 10, 20, and so on up to 1000 bytes, so 0% through 100% make 101 events.
TEST(ProgressRule, ByteByByteGivesAHundredAndOneEvents) {
    auto events = std::make_shared<test::RecordingEvents>();
    ProgressCounter counter("a", Direction::Up, events);
    for (std::uint64_t done = 1; done <= 1000; ++done) {
        counter.update(done, 1000);
    }
    const auto got = dones(*events);
    ASSERT_EQ(got.size(), 101u);
    EXPECT_EQ(got[0], 1u);
    EXPECT_EQ(got[1], 10u);
    EXPECT_EQ(got[2], 20u);
    EXPECT_EQ(got.back(), 1000u);
}

// With no total there is no percentage to change, so only the first update is reported.
TEST(ProgressRule, UnknownTotalGivesOnlyTheFirstChunk) {
    auto events = std::make_shared<test::RecordingEvents>();
    ProgressCounter counter("a", Direction::Down, events);
    counter.update(4096, std::nullopt);
    counter.update(8192, std::nullopt);
    counter.update(9000, std::nullopt);
    ASSERT_EQ(events->progress_events().size(), 1u);
    EXPECT_EQ(events->progress_events()[0].done, 4096u);
    EXPECT_FALSE(events->progress_events()[0].total.has_value());
}

// Once 100% has been reported, counts past the total add no event.
TEST(ProgressRule, CountsBeyondTheTotalAndHugeSizesStayWithinTheBound) {
    auto events = std::make_shared<test::RecordingEvents>();
    ProgressCounter counter("a", Direction::Up, events);
    counter.update(100, 100);
    counter.update(150, 100);
    counter.update(300, 100);
    EXPECT_EQ(events->progress_events().size(), 1u);

    auto big = std::make_shared<test::RecordingEvents>();
    ProgressCounter huge("b", Direction::Down, big);
    // With a total this close to 2^64, done * 100 would not fit in 64 bits, yet the counter must
    // still report exactly 50% and 100%.
    const std::uint64_t total = 0xFFFFFFFFFFFFFFF0ull;
    huge.update(total / 2, total);
    huge.update(total, total);
    EXPECT_EQ(dones(*big), (std::vector<std::uint64_t>{total / 2, total}));
}

// The partial name is the target's full name plus .vantorel-part, in the same folder. An invalid
// byte in the name is replaced by U+FFFD.
TEST(PartialFile, SitsBesideTheTarget) {
    EXPECT_EQ(partial_path_for("/r/Docs/rapport.pdf"),
              fs::path("/r/Docs/rapport.pdf.vantorel-part"));
    EXPECT_EQ(partial_path_for("/r/caf\xE9"), fs::path("/r/caf\xEF\xBF\xBD.vantorel-part"));
}

TEST(LocalFileStamp, RegularFilesOnlyFollowingLinks) {
    test::TempDir dir;
    const fs::path file = dir.path() / "f.txt";
    std::ofstream(file) << "12345";
    ::utimbuf times{1'700'000'000, 1'700'000'000};
    // utime sets both the access and the modification time. The expected stamp is the size, 5
    // bytes, and the modification time in seconds.
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
    EXPECT_EQ(local_file_stamp(file), (FileStamp{5, 1'700'000'000}));

    // A link is followed to its target, while a broken link, a directory and a missing path have
    // no stamp.
    fs::create_symlink(file, dir.path() / "link");
    EXPECT_EQ(local_file_stamp(dir.path() / "link"), (FileStamp{5, 1'700'000'000}));
    fs::create_symlink(dir.path() / "missing", dir.path() / "broken");
    EXPECT_EQ(local_file_stamp(dir.path() / "broken"), std::nullopt);
    EXPECT_EQ(local_file_stamp(dir.path()), std::nullopt);
    EXPECT_EQ(local_file_stamp(dir.path() / "nothing"), std::nullopt);

    const fs::path old = dir.path() / "old.txt";
    std::ofstream(old) << "x";
    ::utimbuf before{-86400, -86400};
    ASSERT_EQ(::utime(old.c_str(), &before), 0);
    EXPECT_EQ(local_file_stamp(old), std::nullopt);
}

}  // namespace
}  // namespace vantorel::sync
