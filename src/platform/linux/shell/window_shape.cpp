/*
 * Checks a page's shape message and turns the boxes it names into plain rectangles.
 * parse_window_shape accepts a message only if every entry is valid, so one bad entry leaves the
 * shape unchanged. shape_rectangles then cuts each box's rounded corners into one-pixel rows and
 * adds one band for the straight middle.
 */
#include "platform/linux/shell/window_shape.hpp"

#include <algorithm>
#include <cmath>

#include "common/json.hpp"

namespace platform::gtk {

namespace {

// A window is at most this big in either direction, and a page marks a handful of boxes.
constexpr double kMaxCoordinate = 16384;
constexpr std::size_t kMaxBoxes = 64;

// Accepts only a finite number in [low, kMaxCoordinate] and rounds it to the nearest int, with
// halves going away from zero: 12.5 becomes 13, while -3 with low 0 gives none.
std::optional<int> coordinate(const velnor::Json& value, double low) {
    if (!value.is_number()) return std::nullopt;
    const double v = value.get<double>();
    if (!std::isfinite(v) || v < low || v > kMaxCoordinate) return std::nullopt;
    return static_cast<int>(std::lround(v));
}

}  // namespace

std::optional<std::vector<ShapeBox>> parse_window_shape(std::string_view json) {
    const auto parsed = velnor::parse_json_strict(json);
    // An empty array passes and yields an empty vector, not none.
    if (!parsed || !parsed->is_array() || parsed->size() > kMaxBoxes) return std::nullopt;
    std::vector<ShapeBox> boxes;
    for (const auto& entry : *parsed) {
        if (!entry.is_array() || entry.size() != 5) return std::nullopt;
        const auto x = coordinate(entry[0], -kMaxCoordinate), y = coordinate(entry[1], -kMaxCoordinate);
        const auto width = coordinate(entry[2], 0), height = coordinate(entry[3], 0);
        const auto radius = coordinate(entry[4], 0);
        if (!x || !y || !width || !height || !radius) return std::nullopt;
        boxes.push_back({*x, *y, *width, *height, *radius});
    }
    return boxes;
}

std::vector<ShapeRect> shape_rectangles(const std::vector<ShapeBox>& boxes) {
    std::vector<ShapeRect> rects;
    for (const ShapeBox& b : boxes) {
        if (b.width <= 0 || b.height <= 0) continue;
        // The radius is cut to half the shorter side: a 10x6 box with radius 8 gets r = 3.
        const int r = std::min({b.radius, b.width / 2, b.height / 2});
        for (int row = 0; row < r; ++row) {
            const double dy = r - row - 0.5;
            const double reach = std::sqrt(static_cast<double>(r) * r - dy * dy);
            // Worked for r = 2: row 0 has dy 1.5 and reach sqrt(1.75) ≈ 1.32, so inset =
            // ceil(0.18) = 1; row 1 has dy 0.5 and reach ≈ 1.94, so inset = ceil(-0.44), clamped
            // to 0.
            const int inset = std::max(0, static_cast<int>(std::ceil(r - reach - 0.5)));
            const int width = b.width - 2 * inset;
            if (width <= 0) continue;
            rects.push_back({b.x + inset, b.y + row, width, 1});
            rects.push_back({b.x + inset, b.y + b.height - 1 - row, width, 1});
        }
        // When the height is exactly 2r, the top and bottom rows meet and no middle band is added.
        if (b.height - 2 * r > 0) rects.push_back({b.x, b.y + r, b.width, b.height - 2 * r});
    }
    return rects;
}

}  // namespace platform::gtk
