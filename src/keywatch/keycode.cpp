/*
 * Translates between tap key codes and the package's Key values through one constant table indexed
 * by code, where -1 marks a code with no key. keycode_to_key reads the table directly, and
 * keycodes_of scans the whole table for every index holding a given key.
 */
#include "keywatch/keycode.hpp"

#include <array>

namespace keywatch {
namespace {

// Sentinel for codes without a key. Keys are stored as their numbers so that the table can hold
// this value beside them.
constexpr std::int16_t none = -1;

// Key numbers index key_texts in types.cpp, so they stay below key_count and fit in int16.
constexpr std::int16_t k(Key key) {
    return static_cast<std::int16_t>(key);
}

// Index: key code 0x00..0x7E.
constexpr std::array<std::int16_t, 0x7F> table{
    // 0x00
    k(Key::A),
    k(Key::S),
    k(Key::D),
    k(Key::F),
    k(Key::H),
    k(Key::G),
    k(Key::Z),
    k(Key::X),
    k(Key::C),
    k(Key::V),
    k(Key::Section),
    k(Key::B),
    k(Key::Q),
    k(Key::W),
    k(Key::E),
    k(Key::R),
    // 0x10
    k(Key::Y),
    k(Key::T),
    k(Key::Num1),
    k(Key::Num2),
    k(Key::Num3),
    k(Key::Num4),
    k(Key::Num6),
    k(Key::Num5),
    k(Key::Equal),
    k(Key::Num9),
    k(Key::Num7),
    k(Key::Minus),
    k(Key::Num8),
    k(Key::Num0),
    k(Key::RightBracket),
    k(Key::O),
    // 0x20
    k(Key::U),
    k(Key::LeftBracket),
    k(Key::I),
    k(Key::P),
    k(Key::Return),
    k(Key::L),
    k(Key::J),
    k(Key::Quote),
    k(Key::K),
    k(Key::Semicolon),
    k(Key::Backslash),
    k(Key::Comma),
    k(Key::Slash),
    k(Key::N),
    k(Key::M),
    k(Key::Period),
    // 0x30
    k(Key::Tab),
    k(Key::Space),
    k(Key::Grave),
    k(Key::Delete),
    none,
    k(Key::Escape),
    none,
    none,
    none,
    k(Key::CapsLock),
    none,
    none,
    none,
    none,
    none,
    none,
    // 0x40
    k(Key::F17),
    k(Key::KeypadDecimal),
    none,
    k(Key::KeypadMultiply),
    none,
    k(Key::KeypadPlus),
    none,
    k(Key::KeypadClear),
    none,
    none,
    none,
    k(Key::KeypadDivide),
    k(Key::KeypadEnter),
    none,
    k(Key::KeypadMinus),
    k(Key::F18),
    // 0x50
    k(Key::F19),
    k(Key::KeypadEquals),
    k(Key::Keypad0),
    k(Key::Keypad1),
    k(Key::Keypad2),
    k(Key::Keypad3),
    k(Key::Keypad4),
    k(Key::Keypad5),
    k(Key::Keypad6),
    k(Key::Keypad7),
    k(Key::F20),
    k(Key::Keypad8),
    k(Key::Keypad9),
    k(Key::Yen),
    k(Key::JisUnderscore),
    k(Key::KeypadComma),
    // 0x60
    k(Key::F5),
    k(Key::F6),
    k(Key::F7),
    k(Key::F3),
    k(Key::F8),
    k(Key::F9),
    k(Key::Eisu),
    k(Key::F11),
    k(Key::Kana),
    k(Key::F13),
    k(Key::F16),
    k(Key::F14),
    none,
    k(Key::F10),
    none,
    k(Key::F12),
    // 0x70
    none,
    k(Key::F15),
    k(Key::Insert),
    k(Key::Home),
    k(Key::PageUp),
    k(Key::ForwardDelete),
    k(Key::F4),
    k(Key::End),
    k(Key::F2),
    k(Key::PageDown),
    k(Key::F1),
    k(Key::Left),
    k(Key::Right),
    k(Key::Down),
    k(Key::Up),
};

}  // namespace

// Only the low 16 bits count, so 0x10000 gives the same key as 0x00 (Key::A). Codes from 0x7F up
// give no key, and so do the -1 gaps such as 0x34.
std::optional<Key> keycode_to_key(std::int64_t keycode) {
    const auto code = static_cast<std::uint16_t>(keycode & 0xFFFF);
    if (code >= table.size() || table[code] == none) return std::nullopt;
    return static_cast<Key>(table[code]);
}

// Scans all 127 entries, so the codes come out in ascending order. The result is empty for keys
// that appear nowhere in the table, such as the mouse buttons, ScrollLock and NumLock.
std::vector<std::int64_t> keycodes_of(Key key) {
    std::vector<std::int64_t> codes;
    for (std::size_t code = 0; code < table.size(); ++code) {
        if (table[code] == k(key)) codes.push_back(static_cast<std::int64_t>(code));
    }
    return codes;
}

}  // namespace keywatch
