// The status-bar item: an icon with a menu.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform {

struct TrayMenuEntry {
    std::string id;  // empty for a separator
    std::string text;
    static TrayMenuEntry item(std::string id, std::string text) { return {std::move(id), std::move(text)}; }
    static TrayMenuEntry separator() { return {}; }
    bool is_separator() const { return id.empty(); }
};

struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel
    bool template_image = false;     // a mask the desktop may tint
};

struct TrayItem {
    std::string tooltip;
    TrayImage icon;
    bool menu_on_left_click = true;
    std::function<void(std::string_view id)> on_menu;  // runs on the main thread
    // Whether the desktop shows the item: told once the desktop has answered, and on every change (a
    // status-bar host starting or going away). Runs on the main thread.
    std::function<void(bool shown)> on_shown;
};

// Built in two steps so that each failure can be told apart.
class TrayService {
  public:
    virtual ~TrayService() = default;
    virtual velnor::Status build_menu(const std::vector<TrayMenuEntry>& entries) = 0;
    // Shows the item with the menu of build_menu; it stays for the life of the service.
    virtual velnor::Status build_item(TrayItem item) = 0;
};

}  // namespace platform
