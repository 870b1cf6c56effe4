// Hotkey combo texts: the parser, the modifier-only trigger's names and the triggers' defaults.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/global_shortcuts.hpp"

namespace dictation {

// The modifier-only trigger the key listener serves (the right Command key, Super_R here, alone), as
// combo texts name it; also the dictation trigger of a fresh install.
inline constexpr std::string_view kModifierOnlyTrigger = "Right \u2318";

// The assistant combo of a fresh install.
inline constexpr std::string_view kDefaultAssistantHotkey = "\u2325 \u21e7 Space";

// Option + Space: the dictation shortcut when the stored one does not parse.
inline constexpr platform::HotkeyCombo kFallbackDictationCombo{platform::HotkeyCombo::alt,
                                                               platform::HotkeyCombo::space};

// "Right ⌘" or "Right Cmd", white space around it ignored: the trigger the listener serves.
bool is_modifier_only_trigger(std::string_view combo);

// The dictation trigger text of a stored one: the stored text unless it is blank.
std::string effective_dictation_combo(const std::string& stored);
// The assistant combo text of a stored one: the stored text unless it is empty.
std::string effective_assistant_combo(const std::string& stored);

// Tokens split at Unicode white space, in any order: "⌥"/"Alt"/"Option", "⌃"/"Ctrl"/"Control",
// "⌘"/"Cmd"/"Win"/"Super", "⇧"/"Shift", "Space", or one ASCII letter (the key). Names are case-sensitive;
// any other token, no token or no key gives none. A later key replaces an earlier one.
std::optional<platform::HotkeyCombo> parse_hotkey(std::string_view text);

// Longer than any real combination ("Control Option Shift Super Space" is 32 bytes): the hotkey commands
// refuse a longer text instead of storing it.
inline constexpr std::size_t kMaxComboText = 64;

// The refusal of a combo text over kMaxComboText, or none.
std::optional<std::string> oversized_combo_error(std::string_view text);

// A combination as a combo text: "⌃", "⌥", "⇧", "⌘" in that order, then the key ("⌥ Space", "⌃ ⇧ D").
std::string combo_text_of(const platform::HotkeyCombo& combo);

// The dictation trigger as the pages are told it: the stored text where it names the trigger that serves
// (`registered`, or the modifier-only trigger while `modifier_only` is on), otherwise the text of that
// trigger, so that a combination that does not parse shows as the fallback registered in its place. With
// nothing serving, the one the start-up tries for the stored text.
std::string shown_dictation_trigger(const std::string& stored,
                                    const std::optional<platform::HotkeyCombo>& registered,
                                    bool modifier_only);

}  // namespace dictation
