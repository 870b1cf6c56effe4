/*
 * Gives modifier sets their matching rule and turns modifiers, keys, hotkeys, ids and key events
 * into text. Matching and modifier text both walk one table of the four sided kinds in a fixed
 * order, with fn handled apart because it has no sides. Key text comes from a table indexed by the
 * Key's number.
 */
#include "keywatch/types.hpp"

#include <array>

namespace keywatch {
namespace {

// One sided modifier kind: its left and right bits, and the text for both sides, the left only and
// the right only.
struct Kind {
    std::uint32_t left;
    std::uint32_t right;
    const char* pair_text;
    const char* left_text;
    const char* right_text;
};

// Text order of the four kinds.
constexpr std::array<Kind, 4> kinds{{
    {Modifiers::ctrl_left, Modifiers::ctrl_right, "Ctrl", "CtrlLeft", "CtrlRight"},
    {Modifiers::opt_left, Modifiers::opt_right, "Opt", "OptLeft", "OptRight"},
    {Modifiers::shift_left, Modifiers::shift_right, "Shift", "ShiftLeft", "ShiftRight"},
    {Modifiers::cmd_left, Modifiers::cmd_right, "Cmd", "CmdLeft", "CmdRight"},
}};

// Indexed by the Key's underlying number, so the entries must follow the declaration order of Key.
constexpr std::array<std::string_view, key_count> key_texts{
    "A",
    "B",
    "C",
    "D",
    "E",
    "F",
    "G",
    "H",
    "I",
    "J",
    "K",
    "L",
    "M",
    "N",
    "O",
    "P",
    "Q",
    "R",
    "S",
    "T",
    "U",
    "V",
    "W",
    "X",
    "Y",
    "Z",
    "0",
    "1",
    "2",
    "3",
    "4",
    "5",
    "6",
    "7",
    "8",
    "9",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F20",
    "Space",
    "Return",
    "Tab",
    "Escape",
    "Delete",
    "ForwardDelete",
    "Insert",
    "Home",
    "End",
    "PageUp",
    "PageDown",
    "Left",
    "Right",
    "Up",
    "Down",
    "-",
    "=",
    "[",
    "]",
    "\\",
    ";",
    "'",
    ",",
    ".",
    "/",
    "`",
    "\u00A7",
    "\u00A5",
    "JisUnderscore",
    "Eisu",
    "Kana",
    "Keypad0",
    "Keypad1",
    "Keypad2",
    "Keypad3",
    "Keypad4",
    "Keypad5",
    "Keypad6",
    "Keypad7",
    "Keypad8",
    "Keypad9",
    "KeypadDecimal",
    "KeypadMultiply",
    "KeypadPlus",
    "KeypadClear",
    "KeypadDivide",
    "KeypadEnter",
    "KeypadMinus",
    "KeypadEquals",
    "KeypadComma",
    "CapsLock",
    "ScrollLock",
    "NumLock",
    "MouseLeft",
    "MouseRight",
    "MouseMiddle",
    "MouseX1",
    "MouseX2",
};

}  // namespace

// A registered kind with both sides accepts either held side, a registered single side demands
// that side, and an unregistered kind must not be held at all. fn must agree exactly. For example,
// registered Cmd with held CmdRight+Shift fails, because Shift is held but not registered.
bool Modifiers::matches(Modifiers registered, Modifiers held) {
    for (const Kind& kind : kinds) {
        const bool want_left = registered.has(kind.left);
        const bool want_right = registered.has(kind.right);
        const bool left = held.has(kind.left);
        const bool right = held.has(kind.right);
        bool ok = false;
        if (want_left && want_right) {
            ok = left || right;
        } else if (want_left) {
            ok = left;
        } else if (want_right) {
            ok = right;
        } else {
            ok = !left && !right;
        }
        if (!ok) return false;
    }
    return registered.has(fn) == held.has(fn);
}

// Kinds print in the order Ctrl, Opt, Shift, Cmd, then Fn, joined by '+', and a kind held on both
// sides prints as its pair text. For example, CtrlLeft, ShiftRight, CmdLeft and CmdRight give
// CtrlLeft+ShiftRight+Cmd. No modifiers give an empty string.
std::string to_string(Modifiers modifiers) {
    std::string text;
    auto add = [&text](std::string_view part) {
        if (!text.empty()) text += '+';
        text += part;
    };
    for (const Kind& kind : kinds) {
        const bool left = modifiers.has(kind.left);
        const bool right = modifiers.has(kind.right);
        if (left && right) {
            add(kind.pair_text);
        } else if (left) {
            add(kind.left_text);
        } else if (right) {
            add(kind.right_text);
        }
    }
    if (modifiers.has(Modifiers::fn)) add("Fn");
    return text;
}

std::string_view to_string(Key key) {
    // at() throws std::out_of_range for a number past the table instead of reading beyond it.
    return key_texts.at(static_cast<std::size_t>(key));
}

std::string to_string(std::optional<Key> key) {
    return key ? std::string(to_string(*key)) : std::string("None");
}

// Modifiers come before the key, so Cmd and Shift with A gives Shift+Cmd+A.
std::string to_string(const Hotkey& hotkey) {
    const bool has_modifiers = !hotkey.modifiers.empty();
    if (has_modifiers && hotkey.key)
        return to_string(hotkey.modifiers) + "+" + std::string(to_string(*hotkey.key));
    if (has_modifiers) return to_string(hotkey.modifiers);
    if (hotkey.key) return std::string(to_string(*hotkey.key));
    return "(none)";
}

std::string to_string(HotkeyId id) {
    return "HotkeyId(" + std::to_string(id.value) + ")";
}

std::string to_string(const KeyEvent& event) {
    const std::string modifiers = to_string(event.modifiers);
    // For example, left Cmd held with A going down gives {CmdLeft, down, A}, and a modifier event
    // shows None as its key.
    return "{" + modifiers + ", " + (event.is_key_down ? "down" : "up") + ", " + to_string(event.key) + "}";
}

}  // namespace keywatch
