#include "platform/linux/keyboard_tap/keysym_codes.hpp"

#include <X11/keysym.h>

#include <array>
#include <unordered_map>

#include "platform/keyboard_tap.hpp"

namespace platform::x11 {
namespace {

// XF86XK_Fn, spelled out: the header's definition rests on a helper macro it undefines again.
constexpr KeySym fn_keysym = 0x10081000 + 0x1D0;

const std::unordered_map<KeySym, std::int64_t>& table() {
    static const std::unordered_map<KeySym, std::int64_t> codes = [] {
        std::unordered_map<KeySym, std::int64_t> m;
        // Letters, by the listener's key positions.
        constexpr std::array<std::int64_t, 26> letters{0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22,
                                                       0x26, 0x28, 0x25, 0x2E, 0x2D, 0x1F, 0x23, 0x0C, 0x0F,
                                                       0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06};
        for (int i = 0; i < 26; ++i) {
            m[XK_a + i] = letters[i];
            m[XK_A + i] = letters[i];
        }
        constexpr std::array<std::int64_t, 10> digits{0x1D, 0x12, 0x13, 0x14, 0x15,
                                                      0x17, 0x16, 0x1A, 0x1C, 0x19};
        for (int i = 0; i < 10; ++i) m[XK_0 + i] = digits[i];
        constexpr std::array<std::int64_t, 20> functions{0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62,
                                                         0x64, 0x65, 0x6D, 0x67, 0x6F, 0x69, 0x6B,
                                                         0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A};
        for (int i = 0; i < 20; ++i) m[XK_F1 + i] = functions[i];
        const std::pair<KeySym, std::int64_t> others[] = {
            {XK_space, 0x31},
            {XK_Return, 0x24},
            {XK_Tab, 0x30},
            {XK_ISO_Left_Tab, 0x30},
            {XK_Escape, 0x35},
            {XK_BackSpace, 0x33},
            {XK_Delete, 0x75},
            {XK_Insert, 0x72},
            {XK_Home, 0x73},
            {XK_End, 0x77},
            {XK_Prior, 0x74},
            {XK_Next, 0x79},
            {XK_Left, 0x7B},
            {XK_Right, 0x7C},
            {XK_Up, 0x7E},
            {XK_Down, 0x7D},
            {XK_minus, 0x1B},
            {XK_equal, 0x18},
            {XK_bracketleft, 0x21},
            {XK_bracketright, 0x1E},
            {XK_backslash, 0x2A},
            {XK_semicolon, 0x29},
            {XK_apostrophe, 0x27},
            {XK_comma, 0x2B},
            {XK_period, 0x2F},
            {XK_slash, 0x2C},
            {XK_grave, 0x32},
            {XK_section, 0x0A},
            {XK_yen, 0x5D},
            {XK_underscore, 0x5E},
            {XK_Eisu_toggle, 0x66},
            {XK_Eisu_Shift, 0x66},
            {XK_Hiragana_Katakana, 0x68},
            {XK_Kana_Lock, 0x68},
            {XK_Katakana, 0x68},
            {XK_Hiragana, 0x68},
            // Keypad keys report their navigation keysym first while Num Lock is off.
            {XK_KP_0, 0x52},
            {XK_KP_Insert, 0x52},
            {XK_KP_1, 0x53},
            {XK_KP_End, 0x53},
            {XK_KP_2, 0x54},
            {XK_KP_Down, 0x54},
            {XK_KP_3, 0x55},
            {XK_KP_Next, 0x55},
            {XK_KP_4, 0x56},
            {XK_KP_Left, 0x56},
            {XK_KP_5, 0x57},
            {XK_KP_Begin, 0x57},
            {XK_KP_6, 0x58},
            {XK_KP_Right, 0x58},
            {XK_KP_7, 0x59},
            {XK_KP_Home, 0x59},
            {XK_KP_8, 0x5B},
            {XK_KP_Up, 0x5B},
            {XK_KP_9, 0x5C},
            {XK_KP_Prior, 0x5C},
            {XK_KP_Decimal, 0x41},
            {XK_KP_Delete, 0x41},
            {XK_KP_Multiply, 0x43},
            {XK_KP_Add, 0x45},
            {XK_Num_Lock, 0x47},
            {XK_KP_Divide, 0x4B},
            {XK_KP_Enter, 0x4C},
            {XK_KP_Subtract, 0x4E},
            {XK_KP_Equal, 0x51},
            {XK_KP_Separator, 0x5F},
            // Modifiers: the Super keys are Command, Alt (and AltGr on the right) is Option.
            {XK_Super_R, tap_code::command_right},
            {XK_Super_L, tap_code::command_left},
            {XK_Shift_L, tap_code::shift_left},
            {XK_Shift_R, tap_code::shift_right},
            {XK_Control_L, tap_code::control_left},
            {XK_Control_R, tap_code::control_right},
            {XK_Alt_L, tap_code::option_left},
            {XK_Meta_L, tap_code::option_left},
            {XK_Alt_R, tap_code::option_right},
            {XK_Meta_R, tap_code::option_right},
            {XK_ISO_Level3_Shift, tap_code::option_right},
            {fn_keysym, tap_code::function},
            {XK_Caps_Lock, tap_code::caps_lock},
        };
        for (const auto& [keysym, code] : others) m[keysym] = code;
        return m;
    }();
    return codes;
}

}  // namespace

std::int64_t tap_code_of_keysym(KeySym keysym) {
    const auto found = table().find(keysym);
    return found == table().end() ? tap_code::unknown : found->second;
}

}  // namespace platform::x11
