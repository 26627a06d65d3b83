/*
 * Checks is_own_temporary. A partial file is a non-empty name followed by the .vantorel-part
 * suffix. A download temporary is .vantorel-download- followed by exactly 16 lowercase hexadecimal
 * digits. Anything else, including these markers in other positions, is treated as a user file.
 */
#include "sync/temporaries.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vantorel::sync {
namespace {

TEST(OwnTemporaries, OnlyThePartialAndDownloadNamesOfTheProgramAreItsOwn) {
    struct Case {
        std::string_view name;
        bool own;
    };
    for (const auto& [name, own] : {
             Case{"rapport.pdf.vantorel-part", true},
             Case{".vantorel-download-0123456789abcdef", true},
             Case{".vantorel-part", false},  // no file name before the suffix
             Case{"rapport.vantorel-part.pdf", false},
             Case{".vantorel-download-0123456789abcde", false},    // 15 digits
             Case{".vantorel-download-0123456789abcdef0", false},  // 17 digits
             Case{".vantorel-download-0123456789ABCDEF", false},
             Case{".vantorel-download-rapport.pdfxxxxx", false},
             Case{".vantorel", false},
             Case{"rapport.pdf", false},
         }) {
        // The name is printed on failure so the failing case can be seen.
        EXPECT_EQ(is_own_temporary(name), own) << name;
    }
}

}  // namespace
}  // namespace vantorel::sync
