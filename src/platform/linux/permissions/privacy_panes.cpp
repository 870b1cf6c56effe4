/*
 * Maps a requested privacy pane to the settings tool of the running desktop and starts that tool
 * without waiting for it. privacy_pane_command walks the colon-separated desktop names in order
 * and returns the tool and panel of the first table row that matches both desktop and pane.
 * open_privacy_pane finds the tool on PATH and spawns it, and returns quietly when either step
 * finds nothing.
 */
#include <cstdlib>
#include <string_view>

#include "platform/linux/permissions/linux_permissions.hpp"
#include "platform/linux/process/process.hpp"

namespace platform {

namespace {

// A table row; a match yields the command {tool, panel}.
struct PaneTool {
    std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it
    std::string_view tool;
    std::string_view pane;
    std::string_view panel;
};

// Only panels that really are about the permission; screen capture has none on these desktops.
constexpr PaneTool kPanes[] = {
    {"GNOME", "gnome-control-center", "Privacy_Microphone", "microphone"},
    {"GNOME", "gnome-control-center", "Privacy_Accessibility", "universal-access"},
    {"KDE", "systemsettings", "Privacy_Microphone", "kcm_pulseaudio"},
    {"KDE", "systemsettings", "Privacy_Accessibility", "kcm_access"},
};

}  // namespace

std::optional<std::vector<std::string>> privacy_pane_command(const std::string& current_desktop,
                                                             const std::string& pane) {
    // For example, "ubuntu:GNOME" with Privacy_Microphone: "ubuntu" matches no row, then "GNOME"
    // yields {gnome-control-center, microphone}. Names listed earlier win.
    std::string_view desktops = current_desktop;
    while (!desktops.empty()) {
        const auto colon = desktops.find(':');
        const std::string_view desktop = desktops.substr(0, colon);
        for (const PaneTool& entry : kPanes) {
            if (entry.desktop == desktop && entry.pane == pane) {
                return std::vector<std::string>{std::string(entry.tool), std::string(entry.panel)};
            }
        }
        // The last name has no colon after it. A trailing colon leaves an empty view, which ends
        // the loop.
        if (colon == std::string_view::npos) break;
        desktops.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

void LinuxPermissions::open_privacy_pane(const std::string& pane) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // An unset variable is treated as an empty list, which yields no command.
    const auto command = privacy_pane_command(desktop ? desktop : "", pane);
    if (!command) return;
    const auto path = process::find_program(command->front());
    if (!path) return;
    (void)process::spawn_detached(*path, *command);  // never an error for the page
}

}  // namespace platform
