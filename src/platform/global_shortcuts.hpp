#pragma once
// The desktop's global-shortcut service: system-wide key combinations (a modifier set plus one key)
// whose presses and releases reach the application whichever window has the focus.

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace platform {

// A parsed combination: modifiers out of Alt (Option), Control, Command and Shift, plus exactly one key,
// a letter A..Z or Space. Equal when both parts are equal.
struct HotkeyCombo {
    static constexpr std::uint8_t alt = 0x1;
    static constexpr std::uint8_t control = 0x2;
    static constexpr std::uint8_t command = 0x4;
    static constexpr std::uint8_t shift = 0x8;
    static constexpr char space = ' ';

    std::uint8_t modifiers = 0;
    char key = space;  // 'A'..'Z' or space

    bool valid() const { return (modifiers & ~0xF) == 0 && (key == space || (key >= 'A' && key <= 'Z')); }
    friend bool operator==(const HotkeyCombo&, const HotkeyCombo&) = default;
};

namespace detail {
struct ComboName {
    std::uint8_t bit;
    const char* text;
    const char* debug;
};
inline constexpr ComboName combo_names[] = {
    {HotkeyCombo::alt, "Alt", "ALT"},
    {HotkeyCombo::control, "Control", "CONTROL"},
    {HotkeyCombo::command, "Super", "SUPER"},
    {HotkeyCombo::shift, "Shift", "SHIFT"},
};
inline std::string combo_key_text(const HotkeyCombo& combo) {
    return combo.key == HotkeyCombo::space ? std::string("Space") : std::string(1, combo.key);
}
}  // namespace detail

// A stable identifier of the combination.
inline std::uint32_t combo_id(const HotkeyCombo& combo) {
    return (std::uint32_t{combo.modifiers} << 8) | static_cast<unsigned char>(combo.key);
}

// "Alt+Shift+Space", "Control+D", "K".
inline std::string combo_text(const HotkeyCombo& combo) {
    std::string text;
    for (const auto& name : detail::combo_names) {
        if (combo.modifiers & name.bit) text += std::string(name.text) + "+";
    }
    return text + detail::combo_key_text(combo);
}

// The shortcut record as diagnostics show it: modifier set, key and identifier.
inline std::string combo_debug_text(const HotkeyCombo& combo) {
    std::string mods;
    for (const auto& name : detail::combo_names) {
        if (combo.modifiers & name.bit) mods += (mods.empty() ? "" : " | ") + std::string(name.debug);
    }
    if (mods.empty()) mods = "(empty)";
    return "HotkeyCombo { mods: " + mods + ", key: " + detail::combo_key_text(combo) +
           ", id: " + std::to_string(combo_id(combo)) + " }";
}

enum class ShortcutState { Pressed, Released };

// Runs on a thread of the service's own, in the order of the keys, and never on the thread that
// carries out registrations: the handler may wait for a thread that is inside register_combo or
// unregister_combo. Holding the keys down repeats Pressed (auto-repeat) without Released in between.
using ShortcutHandler = std::function<void(const HotkeyCombo& combo, ShortcutState state)>;

class GlobalShortcuts {
  public:
    virtual ~GlobalShortcuts() = default;
    // Fails with a text when the combination is invalid, already registered here, or held by another
    // application.
    virtual velnor::Result<void> register_combo(const HotkeyCombo& combo) = 0;
    virtual velnor::Result<void> unregister_combo(const HotkeyCombo& combo) = 0;
};

}  // namespace platform
