#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

namespace vantorel::test {

// scripts/test-session marks everything it runs. Whether a test may count on its bus, keyring,
// X server, tray watcher and notification daemon is decided by that mark alone, never by
// whether the thing under test answers: inside the session a missing answer is a fault.
inline bool in_desktop_session() {
    return std::getenv("VANTOREL_IN_TEST_SESSION") != nullptr;
}

}  // namespace vantorel::test

// Skips the current test outside the private desktop session, saying what it needs from it.
#define VANTOREL_NEEDS_DESKTOP_SESSION(what)                                             \
    do {                                                                                 \
        if (!::vantorel::test::in_desktop_session()) {                                   \
            GTEST_SKIP() << "needs the private desktop session (scripts/test-session): " \
                         << (what);                                                      \
        }                                                                                \
    } while (false)
