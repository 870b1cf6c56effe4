#include "dictation/hotkey.hpp"

#include "app/text.hpp"

namespace dictation {

using platform::HotkeyCombo;

std::optional<HotkeyCombo> parse_hotkey(std::string_view text) {
    struct Name {
        std::string_view token;
        std::uint8_t modifier;
    };
    static constexpr Name kModifiers[] = {
        {"⌥", HotkeyCombo::alt},         {"Alt", HotkeyCombo::alt},      {"Option", HotkeyCombo::alt},
        {"⌃", HotkeyCombo::control},     {"Ctrl", HotkeyCombo::control}, {"Control", HotkeyCombo::control},
        {"⌘", HotkeyCombo::command},     {"Cmd", HotkeyCombo::command},  {"Win", HotkeyCombo::command},
        {"Super", HotkeyCombo::command}, {"⇧", HotkeyCombo::shift},      {"Shift", HotkeyCombo::shift},
    };
    auto tokens = app::text::split_whitespace(text);
    if (tokens.empty()) return std::nullopt;
    HotkeyCombo combo;
    bool has_key = false;
    for (std::string_view token : tokens) {
        bool known = false;
        for (const Name& name : kModifiers) {
            if (token == name.token) {
                combo.modifiers |= name.modifier;
                known = true;
                break;
            }
        }
        if (known) continue;
        if (token == "Space") {
            combo.key = HotkeyCombo::space;
            has_key = true;
        } else if (token.size() == 1 &&
                   ((token[0] >= 'A' && token[0] <= 'Z') || (token[0] >= 'a' && token[0] <= 'z'))) {
            combo.key = static_cast<char>(token[0] & ~0x20);
            has_key = true;
        } else {
            return std::nullopt;
        }
    }
    if (!has_key) return std::nullopt;
    return combo;
}

}  // namespace dictation
