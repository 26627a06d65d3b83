/*
 * Checks version parsing and ordering. Parsing splits the core numbers, pre-release identifiers
 * and build metadata and accepts a lower-case v prefix. Comparison follows semantic-versioning
 * precedence. Malformed texts fail with a Protocol error. cmp parses both texts, reports which one
 * failed to parse, and returns their ordering.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace vantorel::updater {
namespace {

std::strong_ordering cmp(const char* a, const char* b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    EXPECT_TRUE(va) << a;
    EXPECT_TRUE(vb) << b;
    return compare(*va, *vb);
}

TEST(Version, ParsesCorePreReleaseAndBuild) {
    auto v = parse_version("v1.20.3-rc.1+linux.7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, "linux.7");
    EXPECT_EQ(v->to_string(), "1.20.3-rc.1+linux.7");
}

TEST(Version, OrdersBySemanticPrecedence) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    // Each pair is checked in both directions. The cases cover numeric rather than lexical fields
    // (9 before 10, beta.2 before beta.11), a pre-release below its release, and numeric
    // identifiers below alphanumeric ones.
    const Case cases[] = {
        {"0.2.0", "0.2.1"},
        {"0.2.0", "0.3.0"},
        {"0.2.0", "1.0.0"},
        {"0.9.0", "0.10.0"},
        {"0.2.0-rc.1", "0.2.0"},
        {"0.2.0-alpha", "0.2.0-alpha.1"},
        {"0.2.0-alpha.1", "0.2.0-alpha.beta"},
        {"0.2.0-beta.2", "0.2.0-beta.11"},
        {"0.2.0-beta.11", "0.2.0-rc.1"},
        {"1.0.0-1", "1.0.0-a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmp(c.lower, c.higher), std::strong_ordering::less)
            << c.lower << " < " << c.higher;
        EXPECT_EQ(cmp(c.higher, c.lower), std::strong_ordering::greater)
            << c.higher << " > " << c.lower;
    }
}

TEST(Version, BuildMetadataAndPrefixDoNotChangeTheOrder) {
    // Build metadata and the lower-case prefix are ignored, while an upper-case V is rejected
    // below.
    EXPECT_EQ(cmp("0.2.0+build.5", "0.2.0"), std::strong_ordering::equal);
    EXPECT_EQ(cmp("v0.2.0", "0.2.0"), std::strong_ordering::equal);
}

TEST(Version, RejectsMalformedTexts) {
    // These cover empty text, missing or extra parts, leading zeros, empty or trailing
    // identifiers, surrounding spaces, non-digits and a major beyond 64 bits.
    for (const char* text :
         {"", "0.2", "0.2.0.1", "00.2.0", "0.02.0", "0.2.x", "0.2.0-", "0.2.0-01", "0.2.0-a..b",
          "0.2.0+", "-0.2.0", " 0.2.0", "0.2.0 ", "99999999999999999999.0.0", "V0.2.0"}) {
        auto v = parse_version(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error().kind(), error::ErrorKind::Protocol);
    }
}

}  // namespace
}  // namespace vantorel::updater
