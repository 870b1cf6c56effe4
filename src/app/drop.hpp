// The drop, the application's mark: the one drawing behind the status-bar icon and the window icons.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/shell.hpp"

namespace app {

// How many of a pixel's 4 x 4 samples fall inside the drop drawn on 36 x 36 pixels (0 to 16).
int drop_samples(int px, int py);

// The window icons: the drop in the accent colour on a rounded tile of the window background, one
// image per size.
std::vector<platform::IconImage> window_icons();

}  // namespace app
