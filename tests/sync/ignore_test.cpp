#include "sync/ignore.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct IgnoreCase {
    std::string name;
    bool ignored;
};

class IgnoreRule : public ::testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoreRule, DecidesByTheNameAlone) {
    EXPECT_EQ(vantorel::sync::is_ignored(GetParam().name), GetParam().ignored)
        << "name: [" << GetParam().name << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Names, IgnoreRule,
    ::testing::Values(
        // the program's own names keep their case
        IgnoreCase{".vantorel", true}, IgnoreCase{".vantorel-config", true},
        IgnoreCase{"rapport.pdf.vantorel-part", true}, IgnoreCase{".vantorel-part", true},
        IgnoreCase{".Vantorel", false}, IgnoreCase{".VANTOREL-PART", false},
        IgnoreCase{"rapport.vantorel-part.bak", false}, IgnoreCase{".vantore", false},
        // system names: the whole name, ASCII case ignored
        IgnoreCase{".DS_Store", true}, IgnoreCase{".ds_store", true}, IgnoreCase{"THUMBS.DB", true},
        IgnoreCase{"Desktop.INI", true}, IgnoreCase{".temporaryitems", true},
        IgnoreCase{".localized", true}, IgnoreCase{".DS_Store.bak", false},
        IgnoreCase{"x.DS_Store", false}, IgnoreCase{"Thumbs.db ", false},
        IgnoreCase{"Thumbs.d", false},
        // a non-ASCII letter is not folded onto an ASCII one
        IgnoreCase{"Thumbs.\xC4\x91\x62", false},
        // prefixes, byte for byte
        IgnoreCase{"._rapport.pdf", true}, IgnoreCase{"._", true},
        IgnoreCase{"~$budget.xlsx", true}, IgnoreCase{".~lock.rapport.odt#", true},
        IgnoreCase{".~lock", false}, IgnoreCase{".~Lock.rapport.odt#", false},
        IgnoreCase{"_.x", false}, IgnoreCase{"$~x", false}, IgnoreCase{".", false},
        IgnoreCase{"", false},
        // a converted local name keeps its prefix
        IgnoreCase{"._\xEF\xBF\xBD\xEF\xBF\xBD", true}, IgnoreCase{"Été 2026.pdf", false}));

}  // namespace
