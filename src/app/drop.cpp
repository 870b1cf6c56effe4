#include "app/drop.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace app {

namespace {

// The drop in its 36-pixel frame: a half-disc below y = 22.32 and a triangle from the apex (18, 4.32)
// up to it.
bool inside_drop(float sx, float sy) {
    constexpr float kCx = 18.0f, kCy = 22.32f, kApexY = 4.32f, kR = 12.24f, kR2 = 149.8176f;
    const float dx = std::fabs(sx - kCx);
    if (sy >= kCy) {
        const float dy = sy - kCy;
        if (dy > kR) return false;
        const float rest = kR2 - dy * dy;
        if (rest < 0.0f) return false;
        return dx <= std::sqrt(rest);
    }
    if (sy < kApexY) return false;
    const float w = (sy - kApexY) * kR / 18.0f;
    return w >= 0.0f && dx <= w;
}

constexpr float kOffsets[] = {0.125f, 0.375f, 0.625f, 0.875f};

// The pages' colours: the accent and the window background.
constexpr std::array<std::uint8_t, 3> kAccent{0xf2, 0xa6, 0x5a};
constexpr std::array<std::uint8_t, 3> kTile{0x16, 0x17, 0x1a};
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 96, 128, 256};

// Inside the tile: a square of side 1 with corners rounded at radius r, in the tile's own units.
bool inside_tile(float u, float v, float r) {
    const float dx = std::max(std::fabs(u - 0.5f) - (0.5f - r), 0.0f);
    const float dy = std::max(std::fabs(v - 0.5f) - (0.5f - r), 0.0f);
    return dx * dx + dy * dy <= r * r;
}

platform::IconImage window_icon(int size) {
    platform::IconImage icon{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
    // The drop fills 82 % of the tile's height; its frame is moved up by the space under it (rows 34.56
    // to 36) so that it sits in the tile's middle.
    constexpr float kDropScale = 36.0f / 0.82f, kLift = 0.72f;
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            int tile = 0, drop = 0;
            for (float oy : kOffsets) {
                for (float ox : kOffsets) {
                    const float u = (static_cast<float>(px) + ox) / static_cast<float>(size);
                    const float v = (static_cast<float>(py) + oy) / static_cast<float>(size);
                    tile += inside_tile(u, v, 0.22f);
                    drop += inside_drop(18.0f + (u - 0.5f) * kDropScale, 18.0f + kLift + (v - 0.5f) * kDropScale);
                }
            }
            auto* p = &icon.rgba[static_cast<std::size_t>((py * size + px) * 4)];
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((kAccent[c] * drop + kTile[c] * (16 - drop)) / 16);
            p[3] = static_cast<std::uint8_t>((tile * 255) >> 4);
        }
    }
    return icon;
}

}  // namespace

int drop_samples(int px, int py) {
    int count = 0;
    for (float oy : kOffsets) {
        for (float ox : kOffsets) count += inside_drop(static_cast<float>(px) + ox, static_cast<float>(py) + oy);
    }
    return count;
}

std::vector<platform::IconImage> window_icons() {
    std::vector<platform::IconImage> icons;
    for (int size : kIconSizes) icons.push_back(window_icon(size));
    return icons;
}

}  // namespace app
