#include "shell/desktop_opener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace vantorel::shell {
namespace {

namespace fs = std::filesystem;

// A desktop whose default applications are two recording scripts: one for
// folders, one for text files. Each appends "<its name> <path>" to a log.
class FakeDesktop {
  public:
    FakeDesktop() {
        const fs::path data = dir_.path() / "data";
        const fs::path config = dir_.path() / "config";
        fs::create_directories(data / "applications");
        fs::create_directories(config);
        install(data, "files", "inode/directory");
        install(data, "viewer", "text/plain");
        std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                                   "inode/directory=fake-files.desktop\n"
                                                   "text/plain=fake-viewer.desktop\n";
        // Before GIO's first use in this process: it reads them once.
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_DATA_DIRS", data.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
    }

    const fs::path& root() const { return dir_.path(); }

    // Waits for the launched scripts to have written `lines` lines.
    std::string log(std::size_t lines) const {
        std::string text;
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(dir_.path() / "opened.log");
            text.assign(std::istreambuf_iterator<char>(in), {});
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return text;
    }

  private:
    void install(const fs::path& data, const std::string& name, const std::string& type) {
        const fs::path script = dir_.path() / name;
        std::ofstream(script) << "#!/bin/sh\necho \"" << name << " $1\" >> '"
                              << (dir_.path() / "opened.log").string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(data / "applications" / ("fake-" + name + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << script.string()
            << " %f\nMimeType=" << type << ";\n";
    }

    test::TempDir dir_;
};

TEST(DesktopOpener, HandsEachPathToItsDefaultApplication) {
    FakeDesktop desktop;
    const fs::path present = desktop.root() / "Drive";
    const fs::path gone = desktop.root() / "Supprimé";
    const fs::path text = desktop.root() / "notes.txt";
    fs::create_directory(present);
    std::ofstream(text) << "bonjour\n";

    const std::string base = desktop.root().string();
    struct Case {
        fs::path path;
        std::string line;  // what the default application was given
    };
    const Case cases[] = {
        {present, "files " + base + "/Drive"},
        // A sync root that no longer exists still goes to the file manager.
        {gone, "files " + base + "/Supprimé"},
        {text, "viewer " + base + "/notes.txt"},
    };
    DesktopOpener opener;
    std::string expected;
    std::size_t lines = 0;
    for (const auto& c : cases) {
        auto opened = opener.open_path(c.path);
        EXPECT_TRUE(opened) << c.path << " : " << (opened ? "" : opened.error().message());
        expected += c.line + "\n";
        // One at a time, so that the log's order is the order of the calls.
        desktop.log(++lines);
    }
    EXPECT_EQ(desktop.log(lines), expected);
}

}  // namespace
}  // namespace vantorel::shell
