#pragma once

#include <X11/X.h>

#include <cstdint>

namespace platform::x11 {

// The tap key code of a key whose first keysym is `keysym` (tap_code::unknown when the listener's key
// table has no such key). Modifier and lock keysyms give the tap's modifier codes.
std::int64_t tap_code_of_keysym(KeySym keysym);

}  // namespace platform::x11
