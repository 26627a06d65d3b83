/*
 * Checks that `local_path_for` maps a path inside the zone "/Equipe" onto the local root
 * "/home/u/Drive" and refuses everything else with a Protocol error. Repeated and trailing slashes
 * collapse, "..." is an ordinary name, and the zone prefix matches case-sensitively and only up to
 * a whole component, so "/EquipeB" and "/equipe" fall outside it. Any "." or ".." component, or an
 * embedded NUL, makes the path invalid instead.
 */
#include "sync/local_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantorel::sync {
namespace {

struct MapCase {
    std::string drive_path;
    std::optional<std::string> local;  // none: an error with `message`
    // Compared with `text()`, not `message()`; left empty when `local` is set.
    std::string message;
};

class LocalPathFor : public ::testing::TestWithParam<MapCase> {};

TEST_P(LocalPathFor, MapsInsideTheZoneOnly) {
    const auto& c = GetParam();
    const auto got = local_path_for("/home/u/Drive", "/Equipe", c.drive_path);
    if (c.local) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->string(), *c.local);
    } else {
        // The streamed `got->string()` is only built when the assertion fails, which is exactly
        // when `got` holds a path.
        ASSERT_FALSE(got.has_value()) << got->string();
        EXPECT_EQ(got.error().kind(), error::ErrorKind::Protocol);
        EXPECT_EQ(got.error().text(), c.message);
    }
}

using namespace std::string_literals;

// The `s` literals of the last case keep the NUL inside the string; a plain literal converted to
// `std::string` would end at it.
INSTANTIATE_TEST_SUITE_P(
    Paths, LocalPathFor,
    ::testing::Values(
        MapCase{"/Equipe", "/home/u/Drive", ""},
        MapCase{"/Equipe/Docs/a.pdf", "/home/u/Drive/Docs/a.pdf", ""},
        MapCase{"/Equipe//Docs/", "/home/u/Drive/Docs", ""},
        MapCase{"/Equipe/Été 2026/x y.txt", "/home/u/Drive/Été 2026/x y.txt", ""},
        MapCase{"/Equipe/...", "/home/u/Drive/...", ""},
        MapCase{"/EquipeB/a.pdf", std::nullopt, "chemin hors de « /Equipe » : /EquipeB/a.pdf"},
        MapCase{"/Autre/a.pdf", std::nullopt, "chemin hors de « /Equipe » : /Autre/a.pdf"},
        MapCase{"/equipe/a.pdf", std::nullopt, "chemin hors de « /Equipe » : /equipe/a.pdf"},
        MapCase{"/Equipe/../etc/passwd", std::nullopt,
                "chemin distant invalide : /Equipe/../etc/passwd"},
        MapCase{"/Equipe/a/./b", std::nullopt, "chemin distant invalide : /Equipe/a/./b"},
        MapCase{"/Equipe/a/..", std::nullopt, "chemin distant invalide : /Equipe/a/.."},
        MapCase{"/Equipe/a\0b/c"s, std::nullopt, "chemin distant invalide : /Equipe/a\0b/c"s}));

}  // namespace
}  // namespace vantorel::sync
