/*
 * Turns an error's kind into the message shown to the user. Kinds that carry a detail append it,
 * and HotkeyNotFound appends the hotkey's id instead. The other kinds give fixed text and ignore
 * any stored detail.
 */
#include "keywatch/error.hpp"

namespace keywatch {

std::string Error::text() const {
    switch (kind_) {
        case ErrorKind::Io:
            return "IO error: " + detail_;
        case ErrorKind::PermissionDenied:
            return "Accessibility permission not granted. Please enable it in System Settings > Privacy & "
                   "Security > "
                   "Accessibility";
        case ErrorKind::EventTapFailed:
            return "Failed to create event tap: " + detail_;
        case ErrorKind::RunLoopSourceFailed:
            return "Failed to create run loop source";
        case ErrorKind::HotkeyNotFound:
            // Only this kind reads id_, so the id is meaningful only for HotkeyNotFound errors.
            return "Hotkey with id " + to_string(id_) + " not found";
        case ErrorKind::AlreadyRegistered:
            return "Hotkey already registered: " + detail_;
        case ErrorKind::EventLoopNotRunning:
            return "Event loop not running";
        case ErrorKind::Timeout:
            return "Operation timed out";
        case ErrorKind::RecordingFailed:
            return "Failed to start recording";
        case ErrorKind::InvalidKey:
            return "Unknown key: " + detail_;
        case ErrorKind::EmptyHotkey:
            return "Hotkey cannot be empty (must have at least a key or modifiers)";
        case ErrorKind::InvalidFormat:
            return "Invalid hotkey format: " + detail_;
        case ErrorKind::Platform:
            return "Platform error: " + detail_;
        case ErrorKind::InvalidModifier:
            return "Unknown modifier: " + detail_;
        case ErrorKind::LockBroken:
            return "Internal error: Mutex poisoned";
    }
    // Reached only when kind_ matches none of the cases above, since each listed case returns.
    return "unknown error";
}

}  // namespace keywatch
