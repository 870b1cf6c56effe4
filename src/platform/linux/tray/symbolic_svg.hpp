// A mask image as a symbolic SVG icon, the form of a template image that both GTK-based and
// Qt-based status-bar hosts draw in their panel's own foreground colour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::indicator {

// The mask is the alpha of `rgba` (width x height, 4 bytes per pixel); colour is ignored. Every pixel
// becomes a square of its opacity, so the icon is the drawn image itself at any size.
std::string symbolic_svg(int width, int height, const std::vector<std::uint8_t>& rgba);

}  // namespace platform::indicator
