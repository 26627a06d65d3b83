/*
 * Tests the per-user autostart entry: finding its path from XDG_CONFIG_HOME or HOME, writing and
 * removing it with enable and disable, reading whether it is on, and pointing an entry whose
 * program has gone at the running program. The free functions that build the entry text, quote its
 * Exec value and read the program back are also tested on their own. Tests that depend on the
 * environment change it through ScopedEnv, so each variable is put back when the test ends. The
 * other tests construct XdgAutostart on a path inside a temporary directory.
 */
#include "autostart/xdg_autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::autostart {
namespace {

using test::read_bytes;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    // The current value is saved before anything changes, so the destructor can restore it. A null
    // value unsets the variable instead of setting it.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // getenv's pointer may be invalidated by the setenv below, so the value is copied into
        // old_ first.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // A variable that was unset before is unset again, not set to an empty string.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the caller's pointer is kept, so the name must outlive the object. Each caller here
    // passes a literal.
    const char* name_;
    // Empty when the variable was unset, which keeps "unset" apart from "set to empty".
    std::optional<std::string> old_;
};

// With an absolute XDG_CONFIG_HOME, the entry lives in its autostart subfolder. Enable writes the
// entry with mode 0644. A second enable leaves the same bytes and one file. Disable removes the
// entry, and calling it again still succeeds.
TEST(XdgAutostart, EnableDisableRoundTripUnderXdgConfigHome) {
    test::TempDir dir;
    ScopedEnv env("XDG_CONFIG_HOME", dir.path().c_str());
    auto autostart = XdgAutostart::for_user("/opt/vantorel/vantorel-drive");
    ASSERT_TRUE(autostart);
    // for_user's result holds a pointer, so two dereferences are needed to reach the XdgAutostart.
    auto& a = **autostart;
    const auto entry = dir.path() / "autostart" / "com.vantorel.drive.desktop";
    EXPECT_EQ(a.entry_path(), entry);

    EXPECT_EQ(a.is_enabled(), false);
    ASSERT_TRUE(a.enable());
    EXPECT_EQ(a.is_enabled(), true);
    std::string text = read_bytes(entry);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_NE(text.find("\nExec=/opt/vantorel/vantorel-drive\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Vantorel Drive\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    // Masking with 0777 compares only the permission bits and drops the file-type bits from
    // st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Enabling again leaves one identical entry and no stray file.
    ASSERT_TRUE(a.enable());
    EXPECT_EQ(read_bytes(entry), text);
    // The distance from the directory iterator to its end counts the folder's entries. Exactly one
    // means no temporary file was left beside the entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

    ASSERT_TRUE(a.disable());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(a.is_enabled(), false);
    EXPECT_TRUE(a.disable()) << "disabling twice is not an error";
}

// A relative XDG_CONFIG_HOME is not used. The entry goes under HOME/.config/autostart instead.
TEST(XdgAutostart, FallsBackToDotConfigUnderHome) {
    test::TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/is/ignored");
    ScopedEnv home("HOME", dir.path().c_str());
    auto autostart = XdgAutostart::for_user("/usr/bin/vantorel-drive");
    ASSERT_TRUE(autostart);
    EXPECT_EQ((*autostart)->entry_path(),
              dir.path() / ".config" / "autostart" / "com.vantorel.drive.desktop");
}

// A Hidden=true line added by hand makes the entry count as off. Enable replaces the whole text,
// which turns it on again.
TEST(XdgAutostart, EntryDisabledByTheUserCountsAsOff) {
    test::TempDir dir;
    XdgAutostart a(dir.path() / "autostart" / "e.desktop", "/usr/bin/vantorel-drive");
    ASSERT_TRUE(a.enable());
    // The temporary stream appends and then closes at the end of the statement, before is_enabled
    // reads the file.
    std::ofstream(a.entry_path(), std::ios::app) << "Hidden=true\n";
    EXPECT_EQ(a.is_enabled(), false);
    ASSERT_TRUE(a.enable()) << "enabling rewrites the entry";
    EXPECT_EQ(a.is_enabled(), true);
}

// Enable refuses a program path that is not absolute and writes no entry. When a regular file
// holds the folder's name, the error reported has kind Other.
TEST(XdgAutostart, FailuresAreReported) {
    test::TempDir dir;
    XdgAutostart relative(dir.path() / "autostart" / "e.desktop", "vantorel-drive");
    EXPECT_FALSE(relative.enable());
    EXPECT_FALSE(std::filesystem::exists(relative.entry_path()));

    // The autostart folder's place is taken by a file: nothing can be written.
    std::ofstream(dir.path() / "blocked") << "x";
    XdgAutostart blocked(dir.path() / "blocked" / "e.desktop", "/usr/bin/vantorel-drive");
    auto result = blocked.enable();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), error::ErrorKind::Other);
}

// follow_program rewrites an entry only when it is active and its program cannot be found. It
// returns whether it rewrote, and it creates nothing when there is no entry.
TEST(XdgAutostart, AnEntryWhoseProgramIsGoneFollowsTheRunningProgram) {
    test::TempDir dir;
    const auto entry = dir.path() / "autostart" / "e.desktop";
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no entry
        bool rewritten;
    };
    // The program sits in a folder that is never created inside the temporary directory, so it
    // cannot exist.
    const std::string gone = "[Desktop Entry]\nType=Application\nExec=" +
                             (dir.path() / "removed build" / "vantorel-drive").string() + "\n";
    const Case cases[] = {
        {"program gone", gone, true},
        {"program gone, quoted with a space",
         "[Desktop Entry]\nExec=\"" + (dir.path() / "a b" / "x").string() + "\"\n", true},
        {"program still there", std::string("[Desktop Entry]\nExec=/bin/sh -c true\n"), false},
        {"program found in PATH", std::string("[Desktop Entry]\nExec=sh\n"), false},
        {"turned off by the user", gone + "Hidden=true\n", false},
        {"no entry", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, so no earlier case's entry is left behind.
        std::filesystem::remove_all(entry.parent_path());
        if (c.before) {
            std::filesystem::create_directories(entry.parent_path());
            std::ofstream(entry) << *c.before;
        }
        XdgAutostart a(entry, "/usr/bin/vantorel-drive");
        auto followed = a.follow_program();
        ASSERT_TRUE(followed) << c.name << ": " << followed.error().message();
        EXPECT_EQ(*followed, c.rewritten) << c.name;
        if (!c.before) {
            EXPECT_FALSE(std::filesystem::exists(entry)) << c.name;
        } else if (c.rewritten) {
            // A rewritten entry must match, byte for byte, the text desktop_entry builds for the
            // running program.
            EXPECT_EQ(read_bytes(entry), *desktop_entry("/usr/bin/vantorel-drive")) << c.name;
        } else {
            EXPECT_EQ(read_bytes(entry), *c.before) << c.name;
        }
    }
}

// Each path, including spaces, quotes, shell characters, a backslash and a percent sign, must come
// back unchanged from the text desktop_entry writes. entry_program returns only the first word of
// Exec. It gives nullopt when Exec is missing or empty, when a quote is unclosed, or when the text
// is not an entry.
TEST(EntryProgram, ReadsBackWhatTheEntryWrites) {
    for (const char* path : {"/usr/bin/vantorel-drive", "/opt/Vantorel Drive/bin", "/opt/a\"b",
                             "/opt/$HOME/`x`", "/opt/back\\slash", "/opt/100%/x", "/opt/it's"}) {
        auto text = desktop_entry(path);
        ASSERT_TRUE(text) << path;
        EXPECT_EQ(entry_program(*text), path) << *text;
    }
    EXPECT_EQ(entry_program("[Desktop Entry]\nExec=vantorel-drive --x\n"), "vantorel-drive");
    EXPECT_EQ(entry_program("[Desktop Entry]\nName=x\n"), std::nullopt);
    EXPECT_EQ(entry_program("[Desktop Entry]\nExec=\n"), std::nullopt);
    EXPECT_EQ(entry_program("[Desktop Entry]\nExec=\"unclosed\n"), std::nullopt);
    EXPECT_EQ(entry_program("not an entry"), std::nullopt);
}

// The expected values are C++ literals, so every backslash appears doubled. For example, /opt/a"b
// becomes "/opt/a\\"b": quoted, with the inner quote preceded by two backslashes. /opt/100%/x
// becomes /opt/100%%/x, with no quotes. Plain paths, including non-ASCII ones, stay unquoted. A
// space or a single quote only adds the surrounding quotes.
TEST(ExecArgument, QuotesAndEscapesAsTheDesktopEntryFormatRequires) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/vantorel-drive", "/usr/bin/vantorel-drive"},
        {"/home/léa/Applications/vantorel-drive", "/home/léa/Applications/vantorel-drive"},
        {"/opt/Vantorel Drive/bin", "\"/opt/Vantorel Drive/bin\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%/x", "/opt/100%%/x"},
        {"/opt/it's", "\"/opt/it's\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exec_argument(c.path), c.exec) << c.path;
    }
}

// desktop_entry rejects relative paths and paths that contain a newline or a tab.
TEST(DesktopEntry, RefusesPathsThatCannotBeWritten) {
    EXPECT_FALSE(desktop_entry("relative/vantorel-drive"));
    EXPECT_FALSE(desktop_entry("/opt/line\nbreak"));
    EXPECT_FALSE(desktop_entry("/opt/tab\there"));
    EXPECT_TRUE(desktop_entry("/opt/ok"));
}

// Only keys in the [Desktop Entry] group count. Spaces around "=" and a CR line ending are
// accepted. Hidden=true or X-GNOME-Autostart-enabled=false turns the entry off. Lines starting
// with # are ignored.
TEST(EntryIsActive, ReadsOnlyTheMainGroup) {
    struct Case {
        const char* text;
        bool active;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\r\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=x\n[Desktop Action new]\nHidden=true\n", true},
        {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(entry_is_active(c.text), c.active) << c.text;
    }
}

}  // namespace
}  // namespace vantorel::autostart
