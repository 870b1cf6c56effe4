// The permission commands: answers come from the system afresh at every call; none fails.
#pragma once

#include <string>

#include "platform/permissions.hpp"

namespace app::permissions {

// "authorized" for status 3, "denied" for 1 (restricted) and 2, "undetermined" for anything else.
std::string mic_status_text(int authorization);

std::string mic_status(platform::Permissions& system);
bool check_microphone(platform::Permissions& system);
// Asks without waiting for the answer; whether access is granted now.
bool request_microphone(platform::Permissions& system);
bool check_accessibility(platform::Permissions& system);
bool request_accessibility(platform::Permissions& system);
bool check_screen_recording(platform::Permissions& system);
bool request_screen_recording(platform::Permissions& system);
void open_privacy_settings(platform::Permissions& system, const std::string& pane);

}  // namespace app::permissions
