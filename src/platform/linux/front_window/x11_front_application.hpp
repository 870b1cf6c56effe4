#pragma once
// The front application on X11: the window named by the root's _NET_ACTIVE_WINDOW (or, without a window
// manager that sets it, the window with the input focus and its top-level ancestors), its WM_CLASS, then
// the localized Name of the desktop entry that belongs to that class, else the class name itself.

#include <optional>
#include <string>

namespace platform {

// Opens $DISPLAY for the call; none when anything is missing.
std::optional<std::string> x11_front_application_name();

}  // namespace platform
