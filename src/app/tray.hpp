// The status-bar item: "Open velnor" / "Quit velnor" and the drop icon drawn in code.
#pragma once

#include <functional>
#include <string_view>

#include "platform/shell.hpp"
#include "platform/tray.hpp"

namespace app {

inline constexpr int kTrayIconSize = 36;

// The drop mark, 36 x 36 RGBA: only alpha is written, 4 x 4 samples per pixel.
platform::TrayImage draw_tray_icon();

// "open" shows the main window, "quit" ends the application with code 0, anything else
// does nothing.
void handle_tray_menu(platform::Shell& shell, std::string_view id);

// Builds the item; failures are reported on standard error only, and false returned. `on_shown` is
// told whether the desktop shows the item, once it has said and on every change.
bool setup_tray(platform::TrayService& tray, platform::Shell& shell, std::function<void(bool shown)> on_shown);

}  // namespace app
