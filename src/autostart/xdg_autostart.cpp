/*
 * Keeps the user's autostart desktop entry for the program. for_user picks the entry's path from
 * the environment, enable writes the text built by desktop_entry, disable deletes the file, and
 * is_enabled and follow_program read it back. Writing and reading are inverses: exec_argument
 * quotes the program path and escapes it into the Exec value, and entry_program undoes the
 * key-file escaping, then the shell quoting, then the doubled percent signs, in that order.
 */
#include "autostart/xdg_autostart.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "updater/install.hpp"

namespace vantorel::autostart {
namespace {

// Any of these characters in an argument, or an empty argument, makes exec_argument wrap the
// argument in double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Strips spaces and tabs at both ends and also a trailing carriage return, so lines of a file with
// CRLF endings compare the same as LF ones.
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

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// A missing path, or one that is not a regular file (a directory, say), gives an empty optional
// rather than an error. Only other status failures and a file that cannot be opened fail. The
// bytes are read as they are, in binary.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(io_error("lecture impossible de", path, ec));
    }
    if (!std::filesystem::is_regular_file(status)) {
        return std::optional<std::string>{};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(AppError::other(fmt::format("lecture impossible de {}", path.string())));
    }
    return std::optional<std::string>(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Whether the session could start `program` as an entry names it.
bool program_exists(const std::string& program) {
    // A bare name is searched for in PATH. A name with a slash must be an executable regular file,
    // and any filesystem error counts as absent.
    if (program.find('/') == std::string::npos) {
        g_autofree char* found = g_find_program_in_path(program.c_str());
        return found != nullptr;
    }
    std::error_code ec;
    return ::access(program.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(program, ec);
}

}  // namespace

// Two passes: shell-style quoting, then key-file escaping. /opt/My App/run holds a space, so it
// becomes "/opt/My App/run". /opt/50%/run has no reserved character, so it stays bare and becomes
// /opt/50%%/run. /a\b is quoted as "/a\\b" and then written as "/a\\\\b".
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
    // Bytes below 0x20 and DEL are refused because a newline would end the Exec line early. UTF-8
    // bytes above 0x7f pass.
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

std::optional<std::string> entry_program(std::string_view text) {
    // A text the key-file reader rejects gives none rather than an error, so follow_program treats
    // it like a vanished program and rewrites the entry.
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE,
                                   nullptr)) {
        return std::nullopt;
    }
    // The key file reader undoes the value's escapes; the shell's word rules
    // are those of the Exec line's quoting.
    g_autofree char* exec = g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP,
                                                  G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    if (exec == nullptr) {
        return std::nullopt;
    }
    g_auto(GStrv) argv = nullptr;
    // On success argv holds at least one word, because an empty or blank Exec makes the parse
    // fail.
    if (!g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
        return std::nullopt;
    }
    // The parse has already removed the quotes and backslash escapes, so only the doubled percent
    // signs remain: each pair collapses to one. /opt/50%%/run becomes /opt/50%/run, and a lone %
    // is kept. Reading c[1] stays in bounds because the string ends with a NUL.
    std::string program;
    for (const char* c = argv[0]; *c != '\0'; ++c) {
        program += *c;
        if (*c == '%' && c[1] == '%') {
            ++c;
        }
    }
    return program;
}

// Only keys under a header that is exactly [Desktop Entry] count, and lines before any header are
// ignored. The first disabling key returns false even if a later line says the opposite. A file
// with neither key, or an empty file, is active.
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
    // Only an absolute XDG_CONFIG_HOME is used; a relative or empty one falls back to HOME. With
    // HOME=/home/u and no XDG_CONFIG_HOME, the entry is
    // /home/u/.config/autostart/com.vantorel.drive.desktop.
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
    auto text = read_text(entry_);
    if (!text) {
        return fail(text.error());
    }
    // A missing entry reads as disabled. A read error is passed on rather than taken as false.
    return *text && entry_is_active(**text);
}

Result<bool> XdgAutostart::follow_program() {
    auto text = read_text(entry_);
    if (!text) {
        return fail(text.error());
    }
    // An absent or turned-off entry is left as it is, which keeps the user's choice to disable.
    if (!*text || !entry_is_active(**text)) {
        return false;
    }
    // An Exec line that cannot be read counts the same as a missing program, so the entry is
    // rewritten in that case too.
    if (auto named = entry_program(**text); named && program_exists(*named)) {
        return false;
    }
    if (auto written = enable(); !written) {
        return fail(written.error());
    }
    return true;
}

Status XdgAutostart::enable() {
    // The text is built before the folder is created, so a refused program path leaves nothing on
    // disk.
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
    // std::filesystem::remove reports no error for a file that is not there, so disabling an
    // absent entry succeeds.
    std::filesystem::remove(entry_, ec);
    if (ec) {
        return fail(io_error("suppression impossible de", entry_, ec));
    }
    return {};
}

}  // namespace vantorel::autostart
