/*
 * Builds the tray entry: a fixed three-entry menu, an alpha-only template icon drawn from
 * drop_samples, and a menu handler that opens the main window or exits the shell. setup_tray
 * builds the menu before the item and stops at the first failure, logging it and returning false.
 */
#include "app/tray.hpp"

#include "app/drop.hpp"
#include "app/windows.hpp"
#include "common/log.hpp"

namespace app {

platform::TrayImage draw_tray_icon() {
    platform::TrayImage image;
    image.width = kTrayIconSize;
    image.height = kTrayIconSize;
    image.template_image = true;
    image.rgba.assign(kTrayIconSize * kTrayIconSize * 4, 0);
    for (int py = 0; py < kTrayIconSize; ++py) {
        for (int px = 0; px < kTrayIconSize; ++px) {
            const int count = drop_samples(px, py);
            // Only the alpha byte is written; colour stays zero, as a template image needs.
            // Example: count 16 gives (16 * 255) >> 4 = 255, count 8 gives 127.
            image.rgba[static_cast<std::size_t>((py * kTrayIconSize + px) * 4 + 3)] =
                static_cast<std::uint8_t>((count * 255) >> 4);
        }
    }
    return image;
}

void handle_tray_menu(platform::Shell& shell, std::string_view id) {
    // Ids other than "open" and "quit" are ignored.
    if (id == "open") {
        show_main(shell);
    } else if (id == "quit") {
        shell.exit(0);
    }
}

bool setup_tray(platform::TrayService& tray, platform::Shell& shell, std::function<void(bool shown)> on_shown) {
    const std::vector<platform::TrayMenuEntry> menu = {
        platform::TrayMenuEntry::item("open", "Open velnor"),
        platform::TrayMenuEntry::separator(),
        platform::TrayMenuEntry::item("quit", "Quit velnor"),
    };
    // A failed menu means no item is built.
    if (auto built = tray.build_menu(menu); !built) {
        velnor::log_line("[tray] menu build failed: " + built.error());
        return false;
    }
    platform::TrayItem item;
    item.tooltip = "velnor";
    item.menu_on_left_click = true;
    // The shell is captured by reference, so it must outlive the tray item.
    item.on_menu = [&shell](std::string_view id) { handle_tray_menu(shell, id); };
    item.icon = draw_tray_icon();
    item.on_shown = std::move(on_shown);
    if (auto built = tray.build_item(std::move(item)); !built) {
        velnor::log_line("[tray] build failed: " + built.error());
        return false;
    }
    return true;
}

}  // namespace app
