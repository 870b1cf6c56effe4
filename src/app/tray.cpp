#include "app/tray.hpp"

#include <cmath>

#include "app/windows.hpp"
#include "common/log.hpp"

namespace app {

namespace {

// The drop: a half-disc below y = 22.32 and a triangle from the apex (18, 4.32) up to it.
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

}  // namespace

platform::TrayImage draw_tray_icon() {
    platform::TrayImage image;
    image.width = kTrayIconSize;
    image.height = kTrayIconSize;
    image.template_image = true;
    image.rgba.assign(kTrayIconSize * kTrayIconSize * 4, 0);
    constexpr float kOffsets[] = {0.125f, 0.375f, 0.625f, 0.875f};
    for (int py = 0; py < kTrayIconSize; ++py) {
        for (int px = 0; px < kTrayIconSize; ++px) {
            int count = 0;
            for (float oy : kOffsets) {
                for (float ox : kOffsets)
                    count += inside_drop(static_cast<float>(px) + ox, static_cast<float>(py) + oy);
            }
            image.rgba[static_cast<std::size_t>((py * kTrayIconSize + px) * 4 + 3)] =
                static_cast<std::uint8_t>((count * 255) >> 4);
        }
    }
    return image;
}

void handle_tray_menu(platform::Shell& shell, std::string_view id) {
    if (id == "open") {
        show_main(shell);
    } else if (id == "quit") {
        shell.exit(0);
    }
}

void setup_tray(platform::TrayService& tray, platform::Shell& shell) {
    const std::vector<platform::TrayMenuEntry> menu = {
        platform::TrayMenuEntry::item("open", "Open velnor"),
        platform::TrayMenuEntry::separator(),
        platform::TrayMenuEntry::item("quit", "Quit velnor"),
    };
    if (auto built = tray.build_menu(menu); !built) {
        velnor::log_line("[tray] menu build failed: " + built.error());
        return;
    }
    platform::TrayItem item;
    item.tooltip = "velnor";
    item.menu_on_left_click = true;
    item.on_menu = [&shell](std::string_view id) { handle_tray_menu(shell, id); };
    item.icon = draw_tray_icon();
    if (auto built = tray.build_item(std::move(item)); !built) {
        velnor::log_line("[tray] build failed: " + built.error());
    }
}

}  // namespace app
