/*
 * Checks the sync text helpers: lossy UTF-8 repair and validation, and splitting slash-separated
 * paths.
 */
#include "sync/text.hpp"

#include <gtest/gtest.h>

namespace vantorel::sync {
namespace {

// A cut-off sequence becomes a single U+FFFD. Overlong and surrogate encodings give one per byte,
// as no prefix of them can start a valid character.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    EXPECT_EQ(utf8_lossy("Été"), "Été");
    EXPECT_EQ(utf8_lossy("caf\xE9"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");              // cut-off sequence
    EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");            // one replacement
    EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
}

TEST(PathText, SegmentsAndParents) {
    EXPECT_EQ(last_segment("/Z/a/b.txt"), "b.txt");
    EXPECT_EQ(last_segment("plain"), "plain");
    // A path with no slash has no parent of its own, so the given root is returned.
    EXPECT_EQ(parent_of("/Z/a/b.txt", "/Z"), "/Z/a");
    EXPECT_EQ(parent_of("plain", "/Z"), "/Z");
}

}  // namespace
}  // namespace vantorel::sync
