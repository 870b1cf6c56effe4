/*
 * Checks the value types on their own, with no listener or tap involved. It covers the left/right
 * matching of modifier masks, the text forms of modifiers, hotkeys, keys, ids and errors, hotkey
 * equality and hashing, and the key-code table. The table-driven tests run all their cases in one
 * loop and stream the failing case into the message.
 */
#include <gtest/gtest.h>

#include "keywatch/keywatch.hpp"

namespace keywatch {
namespace {

// Raw masks for the registered and held sides; expected is the answer of matches in either
// argument order.
struct MatchCase {
    std::uint32_t registered;
    std::uint32_t held;
    bool expected;
};

// A generic kind such as Cmd matches either side, a side-specific bit needs that side held, and an
// extra held side of the same kind is allowed. Any other kind held, Shift or Fn included, fails
// the match. For example, registered CmdRight against held CmdLeft|CmdRight is true, but against
// CmdRight|ShiftLeft it is false.
TEST(ModifiersTest, MatchesFollowsTheLeftRightRules) {
    const MatchCase cases[] = {
        {Modifiers::cmd_right, Modifiers::cmd_right, true},
        {Modifiers::cmd_right, Modifiers::cmd_left | Modifiers::cmd_right, true},
        {Modifiers::cmd_right, Modifiers::cmd_left, false},
        {Modifiers::cmd_right, Modifiers::cmd_right | Modifiers::shift_left, false},
        {Modifiers::cmd_right, Modifiers::cmd_right | Modifiers::fn, false},
        {Modifiers::cmd, Modifiers::cmd_left, true},
        {Modifiers::cmd, Modifiers::cmd_right, true},
        {Modifiers::cmd, 0, false},
        {0, 0, true},
        {0, Modifiers::fn, false},
        {Modifiers::fn, Modifiers::fn, true},
        {Modifiers::ctrl_left, Modifiers::ctrl_left | Modifiers::ctrl_right, true},
        {Modifiers::ctrl_left | Modifiers::opt, Modifiers::ctrl_left | Modifiers::opt_right, true},
        {Modifiers::ctrl_left | Modifiers::opt, Modifiers::ctrl_left, false},
        {Modifiers::shift, Modifiers::shift_right | Modifiers::ctrl_right, false},
    };
    for (const MatchCase& c : cases) {
        const Modifiers registered{c.registered}, held{c.held};
        EXPECT_EQ(Modifiers::matches(registered, held), c.expected)
            << to_string(registered) << " vs " << to_string(held);
        // Swapping the arguments must give the same answer in every case.
        EXPECT_EQ(Modifiers::matches(held, registered), c.expected) << "exchanged arguments";
    }
}

// In text form Ctrl comes before Opt, Opt before Cmd, Shift before Cmd, and Fn last. Both sides of
// a kind print as the bare kind. An empty hotkey prints (none), while empty modifiers print
// nothing.
TEST(TextFormTest, ModifiersHotkeysAndIdentifiers) {
    const std::pair<Hotkey, std::string> cases[] = {
        {{Modifiers{Modifiers::cmd | Modifiers::shift_left}, Key::K}, "ShiftLeft+Cmd+K"},
        {{Modifiers{Modifiers::cmd_right}, std::nullopt}, "CmdRight"},
        {{Modifiers{Modifiers::ctrl | Modifiers::opt | Modifiers::fn}, std::nullopt}, "Ctrl+Opt+Fn"},
        {{Modifiers{}, std::nullopt}, "(none)"},
        {{Modifiers{}, Key::Space}, "Space"},
        {{Modifiers{Modifiers::opt_right | Modifiers::ctrl_left | Modifiers::cmd_left}, Key::Num4},
         "CtrlLeft+OptRight+CmdLeft+4"},
        {{Modifiers{Modifiers::shift_right}, Key::Section}, "ShiftRight+\u00A7"},
        {{Modifiers{}, Key::Backslash}, "\\"},
    };
    for (const auto& [hotkey, text] : cases) EXPECT_EQ(to_string(hotkey), text);
    EXPECT_EQ(to_string(Modifiers{}), "");
    EXPECT_EQ(to_string(HotkeyId{3}), "HotkeyId(3)");
}

TEST(TextFormTest, EveryKeyHasItsText) {
    EXPECT_EQ(to_string(Key::A), "A");
    EXPECT_EQ(to_string(Key::Num0), "0");
    EXPECT_EQ(to_string(Key::F20), "F20");
    EXPECT_EQ(to_string(Key::Down), "Down");
    EXPECT_EQ(to_string(Key::Grave), "`");
    EXPECT_EQ(to_string(Key::Yen), "\u00A5");
    EXPECT_EQ(to_string(Key::KeypadComma), "KeypadComma");
    EXPECT_EQ(to_string(Key::NumLock), "NumLock");
    EXPECT_EQ(to_string(Key::MouseX2), "MouseX2");
    // MouseX2 is the last enumerator, so key_count is one past it.
    EXPECT_EQ(static_cast<int>(Key::MouseX2), key_count - 1);
}

TEST(HotkeyTest, EqualityAndHashingCoverBothFields) {
    const Hotkey cmd_right{Modifiers{Modifiers::cmd_right}, std::nullopt};
    const Hotkey cmd_right_a{Modifiers{Modifiers::cmd_right}, Key::A};
    EXPECT_EQ(cmd_right, (Hotkey{Modifiers{0x20}, std::nullopt}));
    EXPECT_NE(cmd_right, cmd_right_a);
    EXPECT_NE(cmd_right_a, (Hotkey{Modifiers{Modifiers::cmd_left}, Key::A}));
    // A hotkey with a key must hash apart from the same modifiers without one.
    EXPECT_NE(std::hash<Hotkey>{}(cmd_right), std::hash<Hotkey>{}(cmd_right_a));
    EXPECT_TRUE((Hotkey{}).empty());
    EXPECT_FALSE(cmd_right.empty());
}

TEST(ErrorTest, TextForms) {
    EXPECT_EQ(Error::hotkey_not_found(HotkeyId{5}).text(), "Hotkey with id HotkeyId(5) not found");
    EXPECT_EQ(Error(ErrorKind::AlreadyRegistered, "CmdRight (id: HotkeyId(0))").text(),
              "Hotkey already registered: CmdRight (id: HotkeyId(0))");
    EXPECT_EQ(Error(ErrorKind::LockBroken).text(), "Internal error: Mutex poisoned");
    EXPECT_EQ(Error(ErrorKind::EventTapFailed, "no display").text(),
              "Failed to create event tap: no display");
    EXPECT_EQ(
        Error(ErrorKind::PermissionDenied).text(),
        "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
        "Accessibility");
    EXPECT_EQ(Error(ErrorKind::EmptyHotkey).text(),
              "Hotkey cannot be empty (must have at least a key or modifiers)");
    EXPECT_EQ(Error(ErrorKind::Io, "Broken pipe").text(), "IO error: Broken pipe");
}

// 0x10028 maps to K just as 0x28 does. The sweep pins how many codes below 0x200 have a key, and
// ScrollLock has no code at all.
TEST(KeycodeTest, TableAndItsGaps) {
    const std::pair<std::int64_t, std::optional<Key>> cases[] = {
        {0x00, Key::A},
        {0x0A, Key::Section},
        {0x1B, Key::Minus},
        {0x24, Key::Return},
        {0x2A, Key::Backslash},
        {0x31, Key::Space},
        {0x32, Key::Grave},
        {0x33, Key::Delete},
        {0x39, Key::CapsLock},
        {0x40, Key::F17},
        {0x47, Key::KeypadClear},
        {0x5D, Key::Yen},
        {0x5E, Key::JisUnderscore},
        {0x66, Key::Eisu},
        {0x68, Key::Kana},
        {0x75, Key::ForwardDelete},
        {0x7E, Key::Up},
        {0x7F, std::nullopt},
        {0x34, std::nullopt},
        {0x36, std::nullopt},
        {0x3F, std::nullopt},
        {0x6C, std::nullopt},
        {0x70, std::nullopt},
        {0x10028, Key::K},
    };
    // The code is streamed in hex, so a failure names it in the table's own notation.
    for (const auto& [code, key] : cases) EXPECT_EQ(keycode_to_key(code), key) << std::hex << code;

    int with_key = 0;
    for (std::int64_t code = 0; code < 0x200; ++code) with_key += keycode_to_key(code).has_value();
    EXPECT_EQ(with_key, 107);
    EXPECT_EQ(keycodes_of(Key::K), std::vector<std::int64_t>{0x28});
    EXPECT_TRUE(keycodes_of(Key::ScrollLock).empty());
}

}  // namespace
}  // namespace keywatch
