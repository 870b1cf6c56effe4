// What the system lets the application do: record from the microphone, observe and synthesise input
// (accessibility), capture the screen; and the settings panels where the user changes that.
#pragma once

#include <string>

namespace platform {

// The microphone authorization as the system reports it.
enum class MicAuthorization : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

class Permissions {
  public:
    virtual ~Permissions() = default;
    // The system's microphone authorization status number (see MicAuthorization).
    virtual int microphone_authorization() = 0;
    // Asks for microphone access without waiting for the user's answer.
    virtual void request_microphone() = 0;
    virtual bool accessibility_trusted() = 0;
    // Lets the system prompt for accessibility trust; the trust at the moment of the call.
    virtual bool request_accessibility() = 0;
    virtual bool screen_capture_allowed() = 0;
    // Lets the system prompt for screen-capture access; the access at the moment of the call.
    virtual bool request_screen_capture() = 0;
    // Opens the settings panel matching a privacy pane name ("Privacy_Microphone", ...) without
    // waiting; does nothing when there is none. Never fails.
    virtual void open_privacy_pane(const std::string& pane) = 0;
};

}  // namespace platform
