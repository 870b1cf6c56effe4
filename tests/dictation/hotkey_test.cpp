/*
 * Table-driven checks of the hotkey text helpers: parsing text into a HotkeyCombo, writing a combo
 * back as symbol text, recognising the right-Command modifier-only trigger, and choosing which
 * trigger text the settings show. The ComboText cases also feed each written text back through the
 * parser, so writer and parser must stay inverse to each other.
 */
#include <gtest/gtest.h>

#include "dictation/hotkey.hpp"

namespace {

using platform::HotkeyCombo;

TEST(ParseHotkey, Table) {
    // Short aliases for the modifier bit flags, combined with | so the table rows stay on one
    // line.
    constexpr auto A = HotkeyCombo::alt, C = HotkeyCombo::control, M = HotkeyCombo::command,
                   S = HotkeyCombo::shift;
    struct Case {
        const char* text;
        std::optional<HotkeyCombo> combo;
    };
    // The rows fix the rules: tokens split on any white space and may come in any order, repeated
    // or differently spelled modifiers fold into one bit, a letter key is upper-cased, the last
    // key token wins, and text with no key, a lower-case name, a digit, a non-ASCII letter or a
    // "+" joiner gives nullopt.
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

TEST(ComboText, SymbolsInTheirOrderThenTheKey) {
    constexpr auto A = HotkeyCombo::alt, C = HotkeyCombo::control, M = HotkeyCombo::command,
                   S = HotkeyCombo::shift;
    // Whatever order the bits were or-ed in, the text lists ⌃ ⌥ ⇧ ⌘ in that fixed order, writes '
    // ' as "Space", and a combo with no modifiers is only the key.
    const std::pair<HotkeyCombo, const char*> cases[] = {
        {{A, ' '}, "⌥ Space"},
        {{C, 'D'}, "⌃ D"},
        {{M | S | A | C, 'Q'}, "⌃ ⌥ ⇧ ⌘ Q"},
        {{0, 'K'}, "K"},
    };
    for (const auto& [combo, text] : cases) {
        EXPECT_EQ(dictation::combo_text_of(combo), text);
        EXPECT_EQ(dictation::parse_hotkey(dictation::combo_text_of(combo)), combo) << text;
    }
}

TEST(ModifierOnlyTrigger, Names) {
    // Only "Right" plus exactly one space plus ⌘ or "Cmd" counts; outer white space is trimmed,
    // but a doubled inner space, lower case, right ⌥ or a bare ⌘ does not.
    const std::pair<const char*, bool> cases[] = {
        {"Right \u2318", true},  {"  Right \u2318 ", true}, {"Right Cmd", true}, {"Right  \u2318", false},
        {"right \u2318", false}, {"Right \u2325", false},   {"\u2318", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(dictation::is_modifier_only_trigger(text), expected) << text;
}

// What get_settings shows: the stored text where it is what serves, else the text of what serves.
TEST(ShownDictationTrigger, TheOneThatServes) {
    const HotkeyCombo alt_space{HotkeyCombo::alt, ' '};
    const HotkeyCombo ctrl_d{HotkeyCombo::control, 'D'};
    // Parses to ⌃ D despite its size, so where it serves the short symbol text is shown, never the
    // stored megabyte.
    const std::string megabyte_ctrl_d = "Ctrl" + std::string(1'000'000, ' ') + "D";
    struct Case {
        const char* what;
        std::string stored;
        std::optional<HotkeyCombo> registered;
        bool modifier_only;
        std::string shown;
    };
    // Stored text is shown verbatim only while it describes what serves; otherwise the text of the
    // serving combo, with "Right ⌘" for an empty store or a serving modifier-only trigger. With
    // nothing serving, an unparsable text shows the ⌥ Space fallback.
    const Case cases[] = {
        {"fresh", "", std::nullopt, true, "Right ⌘"},
        {"modifier-only kept as written", "  Right Cmd ", std::nullopt, true, "  Right Cmd "},
        {"a combination kept as written", "Ctrl  Alt D",
         HotkeyCombo{HotkeyCombo::control | HotkeyCombo::alt, 'D'}, false, "Ctrl  Alt D"},
        {"unparsable: the fallback in its place", "Hyper Meta Q", alt_space, false, "⌥ Space"},
        {"outsized but working", megabyte_ctrl_d, ctrl_d, false, "⌃ D"},
        {"edited while running", "⌥ K", ctrl_d, false, "⌃ D"},
        {"modifier-only serving, a combination stored", "⌃ D", std::nullopt, true, "Right ⌘"},
        {"a combination serving, modifier-only stored", "Right ⌘", ctrl_d, false, "⌃ D"},
        // Nothing serves (registration refused): what the start-up tried for the stored text.
        {"refused combination", "Ctrl Alt D", std::nullopt, false, "Ctrl Alt D"},
        {"refused fallback", "Hyper Meta Q", std::nullopt, false, "⌥ Space"},
        {"refused outsized", megabyte_ctrl_d, std::nullopt, false, "⌃ D"},
        {"modifier-only not yet serving", "Right ⌘", std::nullopt, false, "Right ⌘"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dictation::shown_dictation_trigger(c.stored, c.registered, c.modifier_only), c.shown)
            << c.what;
    }
}

}  // namespace
