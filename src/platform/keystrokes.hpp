#pragma once
// Keystroke synthesis: text typed into whatever window has the keyboard focus.

#include <functional>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace platform {

class KeystrokeConnection {
  public:
    virtual ~KeystrokeConnection() = default;  // closes the connection
    // Types one short run of Unicode text (valid UTF-8, at most a few dozen characters) in order, as
    // synthetic key presses independent of the keyboard layout.
    virtual velnor::Result<void> type_unicode(std::string_view utf8) = 0;
};

// Opens a connection for one caller; fails with the layer's error text (no display, no synthetic input).
using KeystrokeOpener = std::function<velnor::Result<std::unique_ptr<KeystrokeConnection>>()>;

}  // namespace platform
