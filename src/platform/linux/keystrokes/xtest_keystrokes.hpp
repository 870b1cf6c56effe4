#pragma once
// Keystroke synthesis on X11 through XTest. Characters the keyboard layout lacks are bound to spare key
// codes for the duration of the connection (each to its own, so a toolkit that reads the key map late
// still sees the right character), and the key map is restored when the connection closes.

#include "platform/keystrokes.hpp"

namespace platform {

// Connects to $DISPLAY; fails when there is no display or it lacks the XTEST extension.
velnor::Result<std::unique_ptr<KeystrokeConnection>> open_x11_keystrokes();

}  // namespace platform
