#pragma once
// The CLIPBOARD selection on X11, owned by a window of its own on a thread of its own, which answers
// the requests of other clients (large texts in INCR steps) until another client takes the selection.

#include <memory>

#include "platform/clipboard.hpp"

namespace platform {

// Connects to $DISPLAY on the first set_text, and again after the connection was lost.
std::unique_ptr<Clipboard> make_x11_clipboard();

}  // namespace platform
