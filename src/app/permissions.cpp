/*
 * Puts the platform's permission queries and requests behind the page commands, and turns the
 * microphone's authorization into one of three words. Each call asks the system anew and keeps
 * nothing between calls.
 */
#include "app/permissions.hpp"

namespace app::permissions {

std::string mic_status_text(int authorization) {
    // Any value outside the named cases, including one not in the enumeration, falls to
    // "undetermined"; restricted and denied read the same to the page.
    switch (static_cast<platform::MicAuthorization>(authorization)) {
        case platform::MicAuthorization::Authorized:
            return "authorized";
        case platform::MicAuthorization::Restricted:
        case platform::MicAuthorization::Denied:
            return "denied";
        default:
            return "undetermined";
    }
}

std::string mic_status(platform::Permissions& system) {
    return mic_status_text(system.microphone_authorization());
}

bool check_microphone(platform::Permissions& system) {
    return mic_status(system) == "authorized";
}

bool request_microphone(platform::Permissions& system) {
    // The status is read again straight after the request, so the result is whatever the system
    // reports at that instant.
    system.request_microphone();
    return check_microphone(system);
}

bool check_accessibility(platform::Permissions& system) {
    return system.accessibility_trusted();
}
bool request_accessibility(platform::Permissions& system) {
    return system.request_accessibility();
}
bool check_screen_recording(platform::Permissions& system) {
    return system.screen_capture_allowed();
}
bool request_screen_recording(platform::Permissions& system) {
    return system.request_screen_capture();
}

void open_privacy_settings(platform::Permissions& system, const std::string& pane) {
    system.open_privacy_pane(pane);
}

}  // namespace app::permissions
