#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "autostart/autostart.hpp"

namespace vantorel::autostart {

// Freedesktop sessions start every entry of $XDG_CONFIG_HOME/autostart at login.
// The program's entry is com.vantorel.drive.desktop; it runs the installed
// program without arguments.
class XdgAutostart final : public StartAtLogin {
  public:
    XdgAutostart(std::filesystem::path entry, std::filesystem::path program)
        : entry_(std::move(entry)), program_(std::move(program)) {}

    // The entry under $XDG_CONFIG_HOME (or ~/.config when unset or not absolute).
    static Result<std::unique_ptr<XdgAutostart>> for_user(std::filesystem::path program);

    Result<bool> is_enabled() override;
    Status enable() override;
    Status disable() override;

    // An active entry whose program is gone (the folder it was started from
    // removed, the program moved to where it is installed) would start
    // nothing at login: it is written again for this program. An entry that
    // names a program still there, or that the user turned off, is left as it
    // is. Answers whether the entry was written.
    Result<bool> follow_program();

    const std::filesystem::path& entry_path() const { return entry_; }

  private:
    std::filesystem::path entry_;
    std::filesystem::path program_;
};

inline constexpr std::string_view kEntryName = "com.vantorel.drive.desktop";

// The entry's text for `program`; refused when the path cannot be written in
// an Exec line (relative, or holding a control character).
Result<std::string> desktop_entry(const std::filesystem::path& program);

// One Exec argument, quoted when needed and escaped as a desktop-entry value.
std::string exec_argument(std::string_view argument);

// The program that an entry's Exec line starts, as written there (an absolute
// path, or a name looked up in PATH); none when the text has no Exec line of
// the main group that can be read.
std::optional<std::string> entry_program(std::string_view text);

// Whether an entry's text asks the session to start it: false when its main
// group says Hidden=true or X-GNOME-Autostart-enabled=false.
bool entry_is_active(std::string_view text);

}  // namespace vantorel::autostart
