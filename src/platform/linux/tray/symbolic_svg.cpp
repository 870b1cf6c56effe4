#include "platform/linux/tray/symbolic_svg.hpp"

#include <array>
#include <cstdio>

namespace platform::indicator {

namespace {

// GTK loads a "-symbolic" SVG with every path filled in the foreground colour; Plasma replaces the
// "current-color-scheme" style and colours the "ColorScheme-Text" class with its text colour. The
// colour written here is what a host that does neither shows: Breeze's dark text.
constexpr const char* kHead =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n"
    "<style type=\"text/css\" id=\"current-color-scheme\">.ColorScheme-Text { color:#232629; }</style>\n";

}  // namespace

std::string symbolic_svg(int width, int height, const std::vector<std::uint8_t>& rgba) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, kHead, width, height, width, height);
    std::string svg = buffer;
    // One path per opacity: squares that meet inside one path are filled without seams between them
    // at sizes that do not fall on whole pixels.
    std::array<std::string, 256> runs;
    for (int y = 0; y < height; ++y) {
        int x = 0;
        while (x < width) {
            const std::uint8_t alpha = rgba[static_cast<std::size_t>((y * width + x) * 4 + 3)];
            int end = x + 1;
            while (end < width && rgba[static_cast<std::size_t>((y * width + end) * 4 + 3)] == alpha) ++end;
            if (alpha != 0) {
                std::snprintf(buffer, sizeof buffer, "M%d %dh%dv1h-%dz", x, y, end - x, end - x);
                runs[alpha] += buffer;
            }
            x = end;
        }
    }
    for (int alpha = 1; alpha < 256; ++alpha) {
        if (runs[static_cast<std::size_t>(alpha)].empty()) continue;
        std::snprintf(buffer, sizeof buffer,
                      "<path class=\"ColorScheme-Text\" style=\"fill:currentColor;fill-opacity:%d.%03d\" d=\"",
                      alpha / 255, alpha == 255 ? 0 : (alpha * 1000 + 127) / 255);
        svg += buffer;
        svg += runs[static_cast<std::size_t>(alpha)];
        svg += "\"/>\n";
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace platform::indicator
