// The window shape a page reports: its message read strictly, and rounded boxes as rectangles.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

#include "platform/linux/shell/window_shape.hpp"

namespace {

using platform::gtk::parse_window_shape;
using platform::gtk::shape_rectangles;
using platform::gtk::ShapeBox;
using platform::gtk::ShapeRect;

// Any refused message yields nullopt rather than a partial list. A fractional coordinate such as
// 66.4 is still accepted and comes back as 66.
TEST(WindowShape, MessagesAreReadStrictly) {
    EXPECT_EQ(parse_window_shape("[]"), std::vector<ShapeBox>{});
    EXPECT_EQ(parse_window_shape("[[60, 66.4, 540, 140, 18], [0, 0, 10, 10, 0]]"),
              (std::vector<ShapeBox>{{60, 66, 540, 140, 18}, {0, 0, 10, 10, 0}}));
    EXPECT_EQ(parse_window_shape("[[-20, -5, 10, 10, 0]]"), (std::vector<ShapeBox>{{-20, -5, 10, 10, 0}}))
        << "a box may start off the window";

    std::string many = "[";
    // Builds 65 boxes, one more than the parser will take.
    for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "[0,0,1,1,0]";
    many += "]";
    // These are refused: empty text, an object, 4 or 6 numbers, a string, a negative width, a
    // negative radius, a width of 1e9, an unclosed list, trailing text and a null entry. A
    // negative x or y is accepted on the line above.
    const char* refused[] = {
        "",
        "{}",
        "[[1,2,3,4]]",
        "[[1,2,3,4,5,6]]",
        "[[1,2,\"3\",4,5]]",
        "[[1,2,-3,4,5]]",
        "[[1,2,3,4,-1]]",
        "[[1,2,1e9,4,5]]",
        "[[1,2,3,4,5]",
        "[[1,2,3,4,5]] trailing",
        "[null]",
    };
    for (const char* text : refused) EXPECT_EQ(parse_window_shape(text), std::nullopt) << text;
    EXPECT_EQ(parse_window_shape(many), std::nullopt) << "more boxes than any page marks";
}

// Every pixel the rectangles cover, as (x, y).
std::set<std::pair<int, int>> covered(const std::vector<ShapeRect>& rects) {
    std::set<std::pair<int, int>> pixels;
    for (const ShapeRect& r : rects) {
        for (int y = r.y; y < r.y + r.height; ++y) {
            // The EXPECT fails whenever two rectangles cover the same pixel, so every caller also
            // checks that the rectangles do not overlap.
            for (int x = r.x; x < r.x + r.width; ++x) EXPECT_TRUE(pixels.emplace(x, y).second) << "overlap";
        }
    }
    return pixels;
}

// A pixel counts as inside when its centre lies strictly inside the box and within r of the box
// shrunk by r on each side. For the 9x9 box with r 3, pixel (0,0) has its centre at (0.5,0.5),
// which is 3.54 from (3,3), so it is outside. Pixel (1,0) is 2.92 from (3,3), so it is inside.
TEST(WindowShape, RoundedBoxesCoverThePixelsWhoseCentreIsInside) {
    const ShapeBox boxes[] = {{10, 20, 540, 140, 18}, {0, 0, 9, 9, 3}, {5, 5, 40, 12, 30}, {0, 0, 7, 5, 0}};
    for (const ShapeBox& b : boxes) {
        SCOPED_TRACE(std::to_string(b.width) + "x" + std::to_string(b.height) + " r" +
                     std::to_string(b.radius));
        const auto pixels = covered(shape_rectangles({b}));
        // The radius is capped at half the smaller side; for 40x12 with radius 30 this gives
        // min(30,20,6) = 6.
        const double r = std::min({b.radius, b.width / 2, b.height / 2});
        std::size_t inside = 0;
        // The scan runs one pixel past each edge, so pixels just outside the box are checked to be
        // uncovered as well.
        for (int y = b.y - 1; y <= b.y + b.height; ++y) {
            for (int x = b.x - 1; x <= b.x + b.width; ++x) {
                const double cx = x + 0.5 - b.x, cy = y + 0.5 - b.y;
                bool in = cx > 0 && cy > 0 && cx < b.width && cy < b.height;
                // Outside the box's rounded corners: farther than r from the nearest corner centre.
                const double nx = std::clamp(cx, r, b.width - r), ny = std::clamp(cy, r, b.height - r);
                if (in && std::hypot(cx - nx, cy - ny) > r) in = false;
                inside += in;
                EXPECT_EQ(pixels.contains({x, y}), in) << x << "," << y;
            }
        }
        // Equal counts show that no covered pixel lies beyond the scanned border.
        EXPECT_EQ(pixels.size(), inside);
    }
}

TEST(WindowShape, SeveralBoxesAndEmptyOnes) {
    EXPECT_TRUE(shape_rectangles({}).empty());
    // A box with zero width or zero height produces no rectangles.
    EXPECT_TRUE(shape_rectangles({{0, 0, 0, 10, 2}, {0, 0, 10, 0, 0}}).empty());
    // With radius 0, each box becomes exactly one rectangle, and the rectangles keep the boxes'
    // order.
    EXPECT_EQ(shape_rectangles({{0, 0, 4, 3, 0}, {10, 10, 2, 2, 0}}),
              (std::vector<ShapeRect>{{0, 0, 4, 3}, {10, 10, 2, 2}}));
}

}  // namespace
