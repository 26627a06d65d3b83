/*
 * Checks that the RGBA pictures compiled into the program match the PNG files in the source tree's
 * icons folder, and that those files have their expected sizes. A helper decodes each PNG with
 * gdk-pixbuf while the test runs and repacks it without row padding, so it can be compared byte
 * for byte with the embedded RgbaImage. The first test compares both embedded icons this way and
 * samples their alpha values. The second test only checks the dimensions of four icon files.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appconfig/icons.hpp"

namespace vantorel::tray {
namespace {

// Deleter for std::unique_ptr, so the decoded pixbuf is released with g_object_unref on every
// return path.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// The source PNG decoded now, at run time, as tightly packed RGBA rows.
std::vector<unsigned char> decode(const std::string& name, int& width, int& height) {
    GError* error = nullptr;
    std::unique_ptr<GdkPixbuf, Unref> pixbuf(gdk_pixbuf_new_from_file(
        (std::string(VANTOREL_SOURCE_DIR) + "/icons/" + name).c_str(), &error));
    // A load failure marks the test failed but lets it go on: an empty vector comes back and width
    // and height keep the caller's values, so the caller's size assertions catch it.
    if (!pixbuf) {
        ADD_FAILURE() << name << ": " << (error ? error->message : "?");
        if (error) {
            g_error_free(error);
        }
        return {};
    }
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get())) << name;
    width = gdk_pixbuf_get_width(pixbuf.get());
    height = gdk_pixbuf_get_height(pixbuf.get());
    // gdk-pixbuf may pad each row, so the stride can exceed width * 4. Copying only width * 4
    // bytes per row (128 for a 32-pixel icon) gives the tight layout that the embedded image uses.
    int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    std::vector<unsigned char> out;
    for (int y = 0; y < height; ++y) {
        out.insert(out.end(), pixels + y * stride, pixels + y * stride + width * 4);
    }
    return out;
}

TEST(EmbeddedIcons, AreThePicturesOfTheIconFiles) {
    struct Case {
        appconfig::RgbaImage image;
        const char* file;
        int side;
    };
    const Case cases[] = {
        {appconfig::default_window_icon(), "32x32.png", 32},
        {appconfig::tray_icon_image(), "icon.png", 512},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.image.width, c.side) << c.file;
        ASSERT_EQ(c.image.height, c.side) << c.file;
        ASSERT_EQ(c.image.pixels.size(), static_cast<std::size_t>(c.side) * c.side * 4) << c.file;
        int width = 0;
        int height = 0;
        auto expected = decode(c.file, width, height);
        ASSERT_EQ(width, c.side);
        ASSERT_EQ(height, c.side);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), c.image.pixels.begin()))
            << c.file << " differs from its embedded copy";
        // The corners are transparent and the middle opaque: not an empty picture.
        EXPECT_EQ(c.image.pixels[3], 0) << c.file;
        // Byte offset of the centre pixel. For side 32 it is (16 * 32 + 16) * 4 = 2112, and adding
        // 3 reaches that pixel's alpha.
        std::size_t middle = (static_cast<std::size_t>(c.side / 2) * c.side + c.side / 2) * 4;
        EXPECT_EQ(c.image.pixels[middle + 3], 255) << c.file;
    }
}

TEST(IconFiles, HaveTheirDocumentedSizes) {
    const std::pair<const char*, int> cases[] = {
        {"icon.png", 512}, {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
    for (const auto& [file, side] : cases) {
        int width = 0;
        int height = 0;
        decode(file, width, height);
        EXPECT_EQ(width, side) << file;
        EXPECT_EQ(height, side) << file;
    }
}

}  // namespace
}  // namespace vantorel::tray
