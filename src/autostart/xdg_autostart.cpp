#include "autostart/xdg_autostart.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "updater/install.hpp"

namespace vantorel::autostart {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

AppError io_error(std::string_view what, const std::filesystem::path& path,
                  const std::error_code& ec) {
    return AppError::other(fmt::format("{} {} : {}", what, path.string(), ec.message()));
}

}  // namespace

std::string exec_argument(std::string_view argument) {
    std::string quoted;
    bool needs_quotes =
        argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    for (char c : argument) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            quoted += '\\';
        }
        quoted += c;
    }
    if (needs_quotes) {
        quoted = "\"" + quoted + "\"";
    }
    // The Exec key is itself a string value: its backslashes and percent signs
    // are escaped once more.
    std::string value;
    for (char c : quoted) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else {
            value += c;
        }
    }
    return value;
}

Result<std::string> desktop_entry(const std::filesystem::path& program) {
    const std::string& text = program.native();
    if (!program.is_absolute()) {
        return fail(AppError::other(fmt::format("chemin du programme non absolu : {}", text)));
    }
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return fail(AppError::other("chemin du programme inutilisable au démarrage"));
        }
    }
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=Vantorel Drive\n"
        "Comment=Synchronise le drive de votre organisation\n"
        "Exec={}\n"
        "Icon=com.vantorel.drive\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_argument(text));
}

bool entry_is_active(std::string_view text) {
    bool in_main_group = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        auto eq = line.find('=');
        if (!in_main_group || eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

Result<std::unique_ptr<XdgAutostart>> XdgAutostart::for_user(std::filesystem::path program) {
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        config = std::filesystem::path(home) / ".config";
    } else {
        return fail(AppError::other("dossier de configuration de l'utilisateur introuvable"));
    }
    return std::make_unique<XdgAutostart>(config / "autostart" / kEntryName, std::move(program));
}

Result<bool> XdgAutostart::is_enabled() {
    std::error_code ec;
    auto status = std::filesystem::status(entry_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(io_error("lecture impossible de", entry_, ec));
    }
    if (!std::filesystem::is_regular_file(status)) {
        return false;
    }
    std::ifstream in(entry_, std::ios::binary);
    if (!in) {
        return fail(AppError::other(fmt::format("lecture impossible de {}", entry_.string())));
    }
    return entry_is_active(std::string(std::istreambuf_iterator<char>(in), {}));
}

Status XdgAutostart::enable() {
    auto text = desktop_entry(program_);
    if (!text) {
        return fail(text.error());
    }
    std::error_code ec;
    std::filesystem::create_directories(entry_.parent_path(), ec);
    if (ec) {
        return fail(io_error("création impossible de", entry_.parent_path(), ec));
    }
    return updater::replace_file_atomically(
        entry_, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), 0644);
}

Status XdgAutostart::disable() {
    std::error_code ec;
    std::filesystem::remove(entry_, ec);
    if (ec) {
        return fail(io_error("suppression impossible de", entry_, ec));
    }
    return {};
}

}  // namespace vantorel::autostart
