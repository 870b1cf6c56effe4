#pragma once
// The keyboards behind the core keyboard, as XInput sees them: the one that XTest's synthetic keys come
// from, and the others (the user's hands), each with its own record of which keys it holds.

#include <array>
#include <optional>
#include <vector>

#include "platform/linux/x11/display.hpp"

namespace platform::x11 {

struct CoreKeyboards {
    std::optional<int> xtest;  // the device of XTest's keys
    std::vector<int> others;   // every other keyboard attached to the core keyboard
};

// None of them when the server lacks XInput 2.
CoreKeyboards core_keyboards(const Display& display);

// A keyboard's keys as the core protocol's key vector: bit k of byte k / 8 for keycode k.
using KeyVector = std::array<char, 32>;

// The keys this one device holds; none when it cannot be asked.
std::optional<KeyVector> keys_held_by(const Display& display, int device);

inline bool is_down(const KeyVector& keys, int keycode) {
    return keycode >= 0 && keycode < 256 && ((keys[keycode / 8] >> (keycode % 8)) & 1) != 0;
}

}  // namespace platform::x11
