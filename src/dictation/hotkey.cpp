/*
 * Parses and renders hotkey combo texts and chooses the dictation trigger text shown to the pages.
 * parse_hotkey turns white-space tokens into a HotkeyCombo, and combo_text_of writes a combo back
 * in a fixed modifier order. shown_dictation_trigger combines the effective stored text, the size
 * limit, the parser and the combo actually registered to decide between the user's own text and
 * the text of the combo that serves.
 */
#include "dictation/hotkey.hpp"

#include "common/text.hpp"

namespace dictation {

using platform::HotkeyCombo;

bool is_modifier_only_trigger(std::string_view combo) {
    // Trimmed, so " Right ⌘ " still counts; "Right Cmd" is accepted as the other spelling.
    const std::string_view t = velnor::text::trim(combo);
    return t == kModifierOnlyTrigger || t == "Right Cmd";
}

std::string effective_dictation_combo(const std::string& stored) {
    // A blank text, including one of only spaces, falls back to the modifier-only trigger; any
    // other text is returned untrimmed.
    return velnor::text::trim(stored).empty() ? std::string(kModifierOnlyTrigger) : stored;
}

std::string effective_assistant_combo(const std::string& stored) {
    // Unlike the dictation combo, only a truly empty text falls back; a text of spaces is returned
    // as is.
    return stored.empty() ? std::string(kDefaultAssistantHotkey) : stored;
}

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
    auto tokens = velnor::text::split_white_space(text);
    if (tokens.empty()) return std::nullopt;
    HotkeyCombo combo;
    bool has_key = false;
    for (std::string_view token : tokens) {
        bool known = false;
        for (const Name& name : kModifiers) {
            // Modifiers are ORed in, so a repeated one such as "Alt ⌥" sets its bit once.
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
            // Clearing bit 0x20 upper-cases an ASCII letter ('d' 0x64 becomes 'D' 0x44) and leaves
            // capitals alone, so "⌃ d" and "⌃ D" give equal combos.
            combo.key = static_cast<char>(token[0] & ~0x20);
            has_key = true;
        } else {
            // Any unknown token, such as "F5" or "Ctrl+D" written without spaces, refuses the
            // whole text.
            return std::nullopt;
        }
    }
    // Modifiers alone, such as "⌘ ⇧", name no key and give none.
    if (!has_key) return std::nullopt;
    return combo;
}

std::optional<std::string> oversized_combo_error(std::string_view text) {
    // Counts bytes, so each multi-byte symbol counts for more than one; exactly kMaxComboText
    // bytes still passes.
    if (text.size() <= kMaxComboText) return std::nullopt;
    return "unsupported hotkey: " + std::to_string(text.size()) +
           " bytes of text, longer than any key combination";
}

std::string combo_text_of(const HotkeyCombo& combo) {
    static constexpr std::pair<std::uint8_t, std::string_view> kSymbols[] = {
        {HotkeyCombo::control, "\u2303"},
        {HotkeyCombo::alt, "\u2325"},
        {HotkeyCombo::shift, "\u21e7"},
        {HotkeyCombo::command, "\u2318"},
    };
    std::string text;
    for (const auto& [bit, symbol] : kSymbols) {
        // Each set modifier adds its symbol and a space, so control and shift with key 'D' give "⌃
        // ⇧ D".
        if (combo.modifiers & bit) text.append(symbol).append(" ");
    }
    return text + (combo.key == HotkeyCombo::space ? std::string("Space") : std::string(1, combo.key));
}

std::string shown_dictation_trigger(const std::string& stored, const std::optional<HotkeyCombo>& registered,
                                    bool modifier_only) {
    const std::string text = effective_dictation_combo(stored);
    const bool fits = !oversized_combo_error(text);
    // With the listener on, or nothing registered and the text naming the modifier-only trigger,
    // the shown text is the stored one only if it fits and names that trigger; otherwise it is the
    // canonical name.
    if (modifier_only || (!registered && is_modifier_only_trigger(text))) {
        return fits && is_modifier_only_trigger(text) ? text : std::string(kModifierOnlyTrigger);
    }
    const std::optional<HotkeyCombo> parsed = parse_hotkey(text);
    // The combo that serves is the registered one, else what the text parses to, else the
    // fallback: an unparsable "Hyper K" with nothing registered shows as "⌥ Space".
    const HotkeyCombo serving = registered.value_or(parsed.value_or(kFallbackDictationCombo));
    // A text that parses to the serving combo keeps the user's spelling, for example "Alt Space"
    // rather than "⌥ Space".
    return fits && parsed == serving ? text : combo_text_of(serving);
}

}  // namespace dictation
