#pragma once
// The modifier keys the user holds while text is typed, and what typing does about each of them.

// Before Xlib, whose Status macro would otherwise rename velnor::Result<void>.
#include "common/result.hpp"
#include "platform/linux/x11/display.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace platform {

class HeldModifiers {
  public:
    // Sends one synthetic key event.
    using Fake = std::function<void(KeyCode keycode, bool press)>;

    // Reads the server's modifier keys. A modifier key that only the synthetic keyboard still holds
    // (pressed again by an earlier typing, let go of since on the user's keyboard) is released here:
    // the server would drop the synthetic presses of that key otherwise.
    HeldModifiers(const x11::Display& display, Fake fake, std::chrono::milliseconds wait);

    // Before each typed key: held keys of the releasing kind are released; while a key of the waiting
    // kind is held this waits, in all no longer than the bound of the connection. The error names what
    // is still held when the bound has passed.
    velnor::Result<void> clear();

    // At the end: presses again each released key that a keyboard other than the synthetic one still
    // holds, so that the server's state matches the user's hands.
    void restore();

  private:
    struct ModifierKey {
        KeyCode keycode;
        bool waits;  // typing waits for its release instead of releasing it
        std::string name;
    };
    void read_modifier_keys();
    void release_stale();

    const x11::Display& display_;
    Fake fake_;
    std::chrono::milliseconds wait_left_;
    std::vector<ModifierKey> keys_;
    std::set<KeyCode> released_;
};

}  // namespace platform
