/*
 * Checks the naming rules for conflict copies: where the suffix goes in a file name, how further
 * numbered copies are formed, how the original name of a copy made under one label is recovered,
 * how a device name is cleaned into a label, and how a time is formatted. Most cases are
 * value-parameterised tables, so a new case is one more entry in a Values list.
 */
#include "sync/conflict.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vantorel::sync {
namespace {

// One row of the table: the input name and the copy name expected for label "L" and time "T".
struct NameCase {
    std::string name;
    std::string expected;
};

class ConflictCopyName : public ::testing::TestWithParam<NameCase> {};

// The suffix goes before the last dot, unless that dot is the first character: "archive.tar.gz"
// keeps ".gz" after it, ".bashrc" counts as having no extension, ".a.b" splits at its second dot,
// "fin." keeps its empty extension, and an empty name gives just the suffix.
TEST_P(ConflictCopyName, PutsTheSuffixBeforeTheLastDot) {
    EXPECT_EQ(conflict_copy_name(GetParam().name, "L", "T"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConflictCopyName,
    ::testing::Values(NameCase{"rapport.pdf", "rapport (conflit L T).pdf"},
                      NameCase{"archive.tar.gz", "archive.tar (conflit L T).gz"},
                      NameCase{"Makefile", "Makefile (conflit L T)"},
                      NameCase{".bashrc", ".bashrc (conflit L T)"},
                      NameCase{".a.b", ".a (conflit L T).b"},
                      NameCase{"fin.", "fin (conflit L T)."}, NameCase{"", " (conflit L T)"}));

// Copy number 1 is written with no number. From 2 on, the number follows the closing bracket and
// comes before the extension.
TEST(ConflictCopyName, FurtherCopiesGetANumberBeforeTheExtension) {
    EXPECT_EQ(conflict_copy_name("rapport.pdf", "L", "T", 1), "rapport (conflit L T).pdf");
    EXPECT_EQ(conflict_copy_name("rapport.pdf", "L", "T", 2), "rapport (conflit L T) 2.pdf");
    EXPECT_EQ(conflict_copy_name("notes", "L", "T", 3), "notes (conflit L T) 3");
}

// base is nullopt when the name is not a conflict copy made under the label "poste.local".
struct BaseCase {
    std::string name;
    std::optional<std::string> base;
};

class ConflictCopyBase : public ::testing::TestWithParam<BaseCase> {};

// A base is given back only when the label matches exactly, the time has digits with "h" between
// hours and minutes, and nothing but a number other than 0 stands between the bracket and the
// extension. Numbers 12 and 3 are accepted; 0, "bis" and text after the extension are refused.
TEST_P(ConflictCopyBase, FindsTheOriginalOfACopyOfThisLabel) {
    EXPECT_EQ(conflict_copy_base(GetParam().name, "poste.local"), GetParam().base);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConflictCopyBase,
    ::testing::Values(
        BaseCase{"rapport (conflit poste.local 2026-03-03 14h05).pdf", "rapport.pdf"},
        BaseCase{"rapport (conflit poste.local 2026-03-03 14h05) 12.pdf", "rapport.pdf"},
        BaseCase{"archive.tar (conflit poste.local 1999-12-31 23h59).gz", "archive.tar.gz"},
        BaseCase{"Makefile (conflit poste.local 2026-03-03 14h05)", "Makefile"},
        BaseCase{"Makefile (conflit poste.local 2026-03-03 14h05) 3", "Makefile"},
        BaseCase{".bashrc (conflit poste.local 2026-03-03 14h05)", ".bashrc"},
        BaseCase{"rapport.pdf", std::nullopt},
        // not a time, another device, or text around the suffix
        BaseCase{"rapport (conflit poste.local hier).pdf", std::nullopt},
        BaseCase{"rapport (conflit poste.local 2026-03-03 14:05).pdf", std::nullopt},
        BaseCase{"rapport (conflit autre 2026-03-03 14h05).pdf", std::nullopt},
        BaseCase{"rapport (conflit poste.local 2026-03-03 14h05) bis.pdf", std::nullopt},
        BaseCase{"rapport (conflit poste.local 2026-03-03 14h05).pdf.bak", std::nullopt},
        BaseCase{"rapport (conflit poste.local 2026-03-03 14h05) 0.pdf", std::nullopt}));

struct LabelCase {
    std::string device;
    std::string label;
};

class DeviceLabel : public ::testing::TestWithParam<LabelCase> {};

// Separator characters each become "-". Blanks around the name are trimmed while blanks inside it
// stay, so "x y" is kept. A name left empty after trimming falls back to "poste".
TEST_P(DeviceLabel, CleansTheDeviceName) {
    EXPECT_EQ(device_label(GetParam().device), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceLabel,
                         ::testing::Values(LabelCase{"Mac:Léa", "Mac-Léa"},
                                           LabelCase{"a/b\\c:d*e?f\"g<h>i|j",
                                                     "a-b-c-d-e-f-g-h-i-j"},
                                           LabelCase{"  poste de Léa \t", "poste de Léa"},
                                           LabelCase{"\xC2\xA0\xE3\x80\x80Léa\xE2\x80\x83", "Léa"},
                                           LabelCase{"", "poste"}, LabelCase{" \t\n ", "poste"},
                                           LabelCase{"\xE2\x80\xAF", "poste"}, LabelCase{"é", "é"},
                                           LabelCase{"x y", "x y"}));

// conflict_time formats local time, so the test sets TZ and calls tzset after every change. The
// same instant gives different hours under the two zones.
TEST(ConflictTime, FormatsLocalTimeToTheMinute) {
    const char* old = std::getenv("TZ");
    // getenv's result is copied before setenv runs, since setenv can invalidate that pointer.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
    // 2026-03-03 13:05:30 UTC is 14:05 in Paris
    EXPECT_EQ(conflict_time(1772543130), "2026-03-03 14h05");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(conflict_time(1772543130), "2026-03-03 13h05");
    // Time 0 under UTC formats as the epoch's first minute.
    EXPECT_EQ(conflict_time(0), "1970-01-01 00h00");
    // TZ is restored to what it was, or removed if it was unset, so later tests see the original
    // zone.
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// The cleaned label and the time go into the suffix. Only the last dot splits, so "rapport.final"
// stays whole in front of it.
TEST(ConflictCopyName, TheWholeExampleName) {
    EXPECT_EQ(conflict_copy_name("rapport.final.pdf", device_label("Mac:Léa"), "2026-03-03 14h05"),
              "rapport.final (conflit Mac-Léa 2026-03-03 14h05).pdf");
}

}  // namespace
}  // namespace vantorel::sync
