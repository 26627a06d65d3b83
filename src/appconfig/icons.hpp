#pragma once

#include <span>

namespace vantorel::appconfig {

// An uncompressed picture: four bytes per pixel (red, green, blue, alpha), rows
// from the top. Decoded from the PNG files when the program is built.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> pixels;

    bool empty() const { return width == 0 || height == 0 || pixels.empty(); }
};

// icons/32x32.png: the windows' icon and the program's own tray icon.
RgbaImage default_window_icon();
// icons/icon.png, 512 × 512: the image of the tray icon the configuration declares.
RgbaImage tray_icon_image();

}  // namespace vantorel::appconfig
