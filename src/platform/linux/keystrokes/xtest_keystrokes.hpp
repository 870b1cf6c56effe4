#pragma once
// Keystroke synthesis on X11 through XTest. Characters the keyboard layout lacks are bound to spare key
// codes for the duration of the connection (each to its own, so a toolkit that reads the key map late
// still sees the right character), and the key map is restored when the connection closes.
//
// A synthetic key takes on the modifiers the server holds at that moment, so a held modifier would turn
// the typed letters into shortcuts. Shift, Control and the level shifts (AltGr) only change or guard
// the typed keys: they are released for the typed keys and pressed again afterwards where a keyboard
// still holds them. Releasing Super, Alt, Meta or Hyper on its own opens a menu or an overview on many
// desktops, so typing waits until the user lets go of them, up to a bound.

#include <chrono>
#include <memory>

#include "platform/keystrokes.hpp"
#include "platform/linux/x11/synthetic_keys.hpp"

namespace platform {

struct X11KeystrokeOptions {
    // Every key event sent is written here first, for the program's own keyboard listener.
    std::shared_ptr<x11::SyntheticKeys> own_keys;
    // How long typing waits in all for held Super, Alt, Meta and Hyper keys before it gives up.
    std::chrono::milliseconds held_key_wait{std::chrono::seconds(60)};
};

// Connects to $DISPLAY; fails when there is no display or it lacks the XTEST extension.
velnor::Result<std::unique_ptr<KeystrokeConnection>> open_x11_keystrokes();
KeystrokeOpener x11_keystrokes(X11KeystrokeOptions options);

}  // namespace platform
