// The status-bar icon as a symbolic SVG, loaded as GTK-based panels load it: in the colour they ask for,
// with the opacity of every pixel of the drawn drop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

#include "app/tray.hpp"
#include "platform/linux/tray/symbolic_svg.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Loaded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// Through the icon theme, as a host given the item's icon directory and name does.
Loaded load_symbolic(const std::filesystem::path& dir, const char* name, int size, const GdkRGBA& fg) {
    Loaded out;
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_append_search_path(theme, dir.c_str());
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name, size, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (info) {
        GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (pixbuf && gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4) {
            out.width = gdk_pixbuf_get_width(pixbuf);
            out.height = gdk_pixbuf_get_height(pixbuf);
            const int stride = gdk_pixbuf_get_rowstride(pixbuf);
            const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
            for (int y = 0; y < out.height; ++y)
                out.rgba.insert(out.rgba.end(), pixels + y * stride, pixels + y * stride + out.width * 4);
        }
        if (pixbuf) g_object_unref(pixbuf);
        g_object_unref(info);
    }
    g_object_unref(theme);
    return out;
}

TEST(SymbolicSvg, GtkDrawsTheDropInTheColourAskedFor) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    const auto drop = app::draw_tray_icon();
    testsupport::TempDir dir;
    const std::string svg = platform::indicator::symbolic_svg(drop.width, drop.height, drop.rgba);
    std::ofstream(dir.path() / "velnor-tray-symbolic.svg") << svg;
    // Plasma colours the icon by replacing this style sheet and filling this class with its text colour.
    EXPECT_NE(svg.find("<style type=\"text/css\" id=\"current-color-scheme\">"), std::string::npos);
    EXPECT_NE(svg.find("class=\"ColorScheme-Text\" style=\"fill:currentColor;"), std::string::npos);

    struct Case {
        const char* what;
        GdkRGBA fg;
        std::array<int, 3> rgb;
    };
    const Case cases[] = {
        {"a light panel's dark text", {0.18, 0.204, 0.212, 1.0}, {46, 52, 54}},
        {"a dark panel's light text", {0.933, 0.933, 0.925, 1.0}, {238, 238, 236}},
    };
    for (const auto& c : cases) {
        const Loaded icon = load_symbolic(dir.path(), "velnor-tray-symbolic", drop.width, c.fg);
        ASSERT_EQ(icon.width, drop.width) << c.what;
        ASSERT_EQ(icon.height, drop.height) << c.what;
        int worst = 0;
        for (std::size_t i = 0; i < drop.rgba.size(); i += 4) {
            worst = std::max(worst, std::abs(icon.rgba[i + 3] - drop.rgba[i + 3]));
            if (icon.rgba[i + 3] < 128) continue;
            for (int k = 0; k < 3; ++k)
                ASSERT_NEAR(icon.rgba[i + k], c.rgb[k], 2) << c.what << " at pixel " << i / 4;
        }
        // Each pixel's opacity is written to three decimals and rasterised again.
        EXPECT_LE(worst, 2) << c.what;
    }
}

}  // namespace
