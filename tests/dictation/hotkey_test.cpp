#include <gtest/gtest.h>

#include "dictation/hotkey.hpp"

namespace {

using platform::HotkeyCombo;

TEST(ParseHotkey, Table) {
    constexpr auto A = HotkeyCombo::alt, C = HotkeyCombo::control, M = HotkeyCombo::command,
                   S = HotkeyCombo::shift;
    struct Case {
        const char* text;
        std::optional<HotkeyCombo> combo;
    };
    const Case cases[] = {
        {"⌥ ⇧ Space", HotkeyCombo{A | S, ' '}},
        {"Space ⇧ ⌥", HotkeyCombo{A | S, ' '}},
        {"  ⌥\t\u3000⇧   Space ", HotkeyCombo{A | S, ' '}},  // ideographic space counts as white space
        {"⌃ d", HotkeyCombo{C, 'D'}},
        {"K", HotkeyCombo{0, 'K'}},
        {"⌥ ⌥ x", HotkeyCombo{A, 'X'}},
        {"Alt Option x", HotkeyCombo{A, 'X'}},
        {"Cmd Win Super ⌘ Ctrl Control Shift Q", HotkeyCombo{M | C | S, 'Q'}},
        {"a b", HotkeyCombo{0, 'B'}},  // a later key replaces an earlier one
        {"Space a", HotkeyCombo{0, 'A'}},
        {"⌘ ⇧", std::nullopt},  // modifiers only
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"alt x", std::nullopt},  // names are case-sensitive
        {"⌥ space", std::nullopt},
        {"⌥ 1", std::nullopt},
        {"Right ⌘", std::nullopt},
        {"⌥ é", std::nullopt},
        {"⌥+Space", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dictation::parse_hotkey(c.text), c.combo) << c.text;
    }
}

}  // namespace
