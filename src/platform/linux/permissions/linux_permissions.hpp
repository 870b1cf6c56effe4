// Permissions on Linux: there are no prompts, so every answer says what the system allows right now.
// Microphone: the PulseAudio server answers and has a default source. Accessibility: the X display
// offers XTEST and XInput 2. Screen capture: the root window's pixels can be read. Requests give the
// same answers as the queries.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/permissions.hpp"

namespace platform {

class LinuxPermissions final : public Permissions {
  public:
    int microphone_authorization() override;
    void request_microphone() override {}
    bool accessibility_trusted() override;
    bool request_accessibility() override { return accessibility_trusted(); }
    bool screen_capture_allowed() override;
    bool request_screen_capture() override { return screen_capture_allowed(); }
    void open_privacy_pane(const std::string& pane) override;
};

// The settings tool and its arguments for a privacy pane on the desktops named by XDG_CURRENT_DESKTOP
// (a colon-separated list); none when that desktop has no matching panel.
std::optional<std::vector<std::string>> privacy_pane_command(const std::string& current_desktop,
                                                             const std::string& pane);

// Whether the PulseAudio server answers within `timeout` and its default source exists.
bool default_source_reachable(std::chrono::milliseconds timeout);

}  // namespace platform
