// The status-bar item as a StatusNotifier item (Ayatana AppIndicator).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/tray.hpp"

namespace platform::indicator {

// app_id names the item on the bus; the icon is written as a PNG into icon_dir.
std::unique_ptr<TrayService> make_tray(std::string app_id, std::filesystem::path icon_dir);

}  // namespace platform::indicator
