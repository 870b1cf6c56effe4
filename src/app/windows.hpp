// The four windows' configuration and the small window commands. Requests are
// fire-and-forget: a missing window or a failing request changes nothing and reports nothing.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "platform/shell.hpp"

namespace app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kHudWindow = "hud";
inline constexpr std::string_view kPanelWindow = "panel";
inline constexpr std::string_view kSettingsWindow = "settings";

// Built by the setup step, visible unless the application starts hidden.
platform::WindowConfig main_window_config(bool visible);

// The compiled-in table the shell creates before the setup step, in this order: hud,
// panel, settings; all hidden.
std::vector<platform::WindowConfig> window_table();

void show_main(platform::Shell& shell);       // show, un-minimise, focus
void open_settings(platform::Shell& shell);   // centre, show, focus
void close_settings(platform::Shell& shell);  // hide
void close_panel(platform::Shell& shell);     // hide

// Whether the desktop shows the status-bar item, as it last said (nothing said yet counts as no).
// Main thread only.
struct TrayPresence {
    bool shown = false;
};

// The close request of `main` keeps the window, which lives as long as the process: hidden while the
// status-bar item shows (its Open brings the window back), minimised otherwise, where the desktop's
// taskbar or dash still reaches it.
void keep_main_on_close(platform::Shell& shell, std::shared_ptr<const TrayPresence> tray);

// The desktop said whether it shows the item. When it no longer does, a main window it hid comes back
// minimised.
void tray_shown_changed(platform::Shell& shell, TrayPresence& tray, bool shown);

// Registers `open_settings`, `close_settings`, `close_panel` and `quit_app` (the window's own Quit: ends
// the application with code 0, as the item's Quit does).
velnor::Status register_window_commands(Dispatcher& dispatcher, platform::Shell& shell);

}  // namespace app
