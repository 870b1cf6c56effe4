#pragma once
// Value types shared by the keyboard listener and the hotkey manager.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace keywatch {

// Held or requested modifier keys, left and right copies apart.
struct Modifiers {
    static constexpr std::uint32_t cmd_left = 0x001;
    static constexpr std::uint32_t shift_left = 0x002;
    static constexpr std::uint32_t ctrl_left = 0x004;
    static constexpr std::uint32_t opt_left = 0x008;
    static constexpr std::uint32_t fn = 0x010;
    static constexpr std::uint32_t cmd_right = 0x020;
    static constexpr std::uint32_t shift_right = 0x040;
    static constexpr std::uint32_t ctrl_right = 0x080;
    static constexpr std::uint32_t opt_right = 0x100;
    static constexpr std::uint32_t cmd = cmd_left | cmd_right;
    static constexpr std::uint32_t shift = shift_left | shift_right;
    static constexpr std::uint32_t ctrl = ctrl_left | ctrl_right;
    static constexpr std::uint32_t opt = opt_left | opt_right;

    std::uint32_t bits = 0;

    constexpr bool empty() const { return bits == 0; }
    constexpr bool has(std::uint32_t mask) const { return (bits & mask) != 0; }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;

    // Whether the held set satisfies the registered one (symmetric).
    static bool matches(Modifiers registered, Modifiers held);
};

std::string to_string(Modifiers modifiers);

// 114 keys; the numeric values are internal and only compared.
enum class Key : std::uint8_t {
    A,
    B,
    C,
    D,
    E,
    F,
    G,
    H,
    I,
    J,
    K,
    L,
    M,
    N,
    O,
    P,
    Q,
    R,
    S,
    T,
    U,
    V,
    W,
    X,
    Y,
    Z,
    Num0,
    Num1,
    Num2,
    Num3,
    Num4,
    Num5,
    Num6,
    Num7,
    Num8,
    Num9,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    F13,
    F14,
    F15,
    F16,
    F17,
    F18,
    F19,
    F20,
    Space,
    Return,
    Tab,
    Escape,
    Delete,
    ForwardDelete,
    Insert,
    Home,
    End,
    PageUp,
    PageDown,
    Left,
    Right,
    Up,
    Down,
    Minus,
    Equal,
    LeftBracket,
    RightBracket,
    Backslash,
    Semicolon,
    Quote,
    Comma,
    Period,
    Slash,
    Grave,
    Section,
    Yen,
    JisUnderscore,
    Eisu,
    Kana,
    Keypad0,
    Keypad1,
    Keypad2,
    Keypad3,
    Keypad4,
    Keypad5,
    Keypad6,
    Keypad7,
    Keypad8,
    Keypad9,
    KeypadDecimal,
    KeypadMultiply,
    KeypadPlus,
    KeypadClear,
    KeypadDivide,
    KeypadEnter,
    KeypadMinus,
    KeypadEquals,
    KeypadComma,
    CapsLock,
    ScrollLock,
    NumLock,
    MouseLeft,
    MouseRight,
    MouseMiddle,
    MouseX1,
    MouseX2,
};
inline constexpr int key_count = 114;
// One-byte form of an optional key.
inline constexpr std::uint8_t no_key_byte = 0xFF;

std::string_view to_string(Key key);
std::string to_string(std::optional<Key> key);

struct Hotkey {
    Modifiers modifiers;
    std::optional<Key> key;

    bool empty() const { return modifiers.empty() && !key; }
    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

std::string to_string(const Hotkey& hotkey);

struct HotkeyId {
    std::uint32_t value = 0;
    friend constexpr auto operator<=>(HotkeyId, HotkeyId) = default;
};

std::string to_string(HotkeyId id);

// Chorded: a key went down while a held hotkey without a key is held, so the hold is part of a
// shortcut of another program; its Released still follows.
enum class HotkeyState { Pressed, Released, Chorded };

struct HotkeyEvent {
    HotkeyId id;
    HotkeyState state = HotkeyState::Pressed;
    friend bool operator==(const HotkeyEvent&, const HotkeyEvent&) = default;
};

// What the listener reports for one keyboard or mouse event.
struct KeyEvent {
    Modifiers modifiers;
    bool is_key_down = false;
    std::optional<Key> key;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

std::string to_string(const KeyEvent& event);

}  // namespace keywatch

template <>
struct std::hash<keywatch::Hotkey> {
    std::size_t operator()(const keywatch::Hotkey& hotkey) const noexcept {
        const std::uint32_t key =
            hotkey.key ? static_cast<std::uint32_t>(*hotkey.key) : keywatch::no_key_byte;
        return std::hash<std::uint64_t>{}((std::uint64_t{hotkey.modifiers.bits} << 8) | key);
    }
};

template <>
struct std::hash<keywatch::HotkeyId> {
    std::size_t operator()(keywatch::HotkeyId id) const noexcept {
        return std::hash<std::uint32_t>{}(id.value);
    }
};
