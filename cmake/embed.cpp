// Build-time tool: turns the web interface's build output and the icons into
// C++ sources, so that the program carries them and reads no file at run time.
//
//   embed assets OUT.cpp DIR              every file below DIR, keyed by "/relative/path"
//   embed icon OUT.cpp SYMBOL FILE.png W H    the picture as RGBA rows, top first
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void write_bytes(std::ostream& out, const std::vector<unsigned char>& bytes) {
    std::size_t column = 0;
    for (unsigned char byte : bytes) {
        out << static_cast<unsigned>(byte) << ',';
        if (++column == 32) {
            out << '\n';
            column = 0;
        }
    }
    if (bytes.empty()) {
        out << '0';  // a zero-length array is not valid C++; the size below says 0
    }
    out << '\n';
}

bool read_file(const fs::path& file, std::vector<unsigned char>& bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A C++ string literal for a path made of printable ASCII (the build's file names).
std::string cpp_literal(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

int embed_assets(const fs::path& out_file, const fs::path& dir) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            paths.push_back("/" + fs::relative(entry.path(), dir).generic_string());
        }
    }
    std::sort(paths.begin(), paths.end());

    std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
    out << "// Generated at build time from the web interface's build output. Do not edit.\n"
           "#include \"appconfig/assets.hpp\"\n\n"
           "namespace vantorel::appconfig {\nnamespace {\n\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::vector<unsigned char> bytes;
        if (!read_file(dir / paths[i].substr(1), bytes)) {
            std::cerr << "embed: cannot read " << paths[i] << '\n';
            return 1;
        }
        out << "// " << paths[i] << " (" << bytes.size() << " bytes)\n";
        out << "constexpr unsigned char kFile" << i << "[] = {\n";
        write_bytes(out, bytes);
        out << "};\nconstexpr std::size_t kSize" << i << " = " << bytes.size() << ";\n\n";
    }
    out << "// Sorted by path: lookups search it by halves.\n"
           "constexpr EmbeddedFile kFiles[] = {\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        out << "    {" << cpp_literal(paths[i]) << ", {kFile" << i << ", kSize" << i << "}},\n";
    }
    if (paths.empty()) {
        std::cerr << "embed: no file in " << dir << '\n';
        return 1;
    }
    out << "};\n\n}  // namespace\n\n"
           "std::span<const EmbeddedFile> embedded_files() { return kFiles; }\n\n"
           "}  // namespace vantorel::appconfig\n";
    return out ? 0 : 1;
}

int embed_icon(const fs::path& out_file, const std::string& symbol, const fs::path& png, int width,
               int height) {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (loaded == nullptr) {
        std::cerr << "embed: " << png << ": " << (error ? error->message : "unreadable") << '\n';
        g_clear_error(&error);
        return 1;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    if (gdk_pixbuf_get_width(pixbuf) != width || gdk_pixbuf_get_height(pixbuf) != height) {
        std::cerr << "embed: " << png << " is " << gdk_pixbuf_get_width(pixbuf) << "x"
                  << gdk_pixbuf_get_height(pixbuf) << ", expected " << width << "x" << height
                  << '\n';
        g_object_unref(pixbuf);
        return 1;
    }
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<unsigned char> rgba;
    rgba.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        rgba.insert(rgba.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
    }
    g_object_unref(pixbuf);

    std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
    out << "// Generated at build time from " << png.filename().string() << ". Do not edit.\n"
        << "#include \"appconfig/icons.hpp\"\n\n"
        << "namespace vantorel::appconfig {\nnamespace {\n"
        << "constexpr unsigned char kPixels[] = {\n";
    write_bytes(out, rgba);
    out << "};\n}  // namespace\n\n"
        << "RgbaImage " << symbol << "() { return RgbaImage{" << width << ", " << height
        << ", kPixels}; }\n\n}  // namespace vantorel::appconfig\n";
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "assets") {
        return embed_assets(args[1], args[2]);
    }
    if (args.size() == 6 && args[0] == "icon") {
        return embed_icon(args[1], args[2], args[3], std::stoi(args[4]), std::stoi(args[5]));
    }
    std::cerr << "usage: embed assets OUT.cpp DIR | embed icon OUT.cpp SYMBOL FILE.png W H\n";
    return 2;
}
