// The four windows' configuration and the small window commands. Requests are
// fire-and-forget: a missing window or a failing request changes nothing and reports nothing.
#pragma once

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

// The close request of `main` hides it instead: the window lives as long as the process.
void keep_main_on_close(platform::Shell& shell);

// Registers `open_settings`, `close_settings` and `close_panel`.
velnor::Status register_window_commands(Dispatcher& dispatcher, platform::Shell& shell);

}  // namespace app
