// Hotkey combo texts: the parser and the modifier-only trigger's names.
#pragma once

#include <optional>
#include <string_view>

#include "platform/global_shortcuts.hpp"

namespace dictation {

// Tokens split at Unicode white space, in any order: "⌥"/"Alt"/"Option", "⌃"/"Ctrl"/"Control",
// "⌘"/"Cmd"/"Win"/"Super", "⇧"/"Shift", "Space", or one ASCII letter (the key). Names are case-sensitive;
// any other token, no token or no key gives none. A later key replaces an earlier one.
std::optional<platform::HotkeyCombo> parse_hotkey(std::string_view text);

}  // namespace dictation
