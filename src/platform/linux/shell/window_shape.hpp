// The part of a window that shows and takes clicks, as its page reports it: rounded boxes in the
// window's logical pixels.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace platform::gtk {

struct ShapeBox {
    int x = 0, y = 0, width = 0, height = 0;
    int radius = 0;  // of every corner
    friend bool operator==(const ShapeBox&, const ShapeBox&) = default;
};

struct ShapeRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const ShapeRect&, const ShapeRect&) = default;
};

// The page's message: a JSON array of [x, y, width, height, radius] numbers. None when it is not
// one, so that a malformed message changes nothing.
std::optional<std::vector<ShapeBox>> parse_window_shape(std::string_view json);

// The boxes as rectangles whose union they are: the rounded corners go in steps of one pixel row,
// each row covering the pixels whose centre lies inside the corner's circle.
std::vector<ShapeRect> shape_rectangles(const std::vector<ShapeBox>& boxes);

}  // namespace platform::gtk
