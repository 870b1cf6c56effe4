// The listener's judgement, event by event, over neutral event records.
#include <gtest/gtest.h>

#include "keywatch/keywatch.hpp"

namespace keywatch {
namespace {

using platform::TapEvent;
using platform::TapEventType;
namespace flag = platform::tap_flag;
namespace code = platform::tap_code;

// Bit mask with no modifier set. It serves both as the modifiers of an expected report and as the
// expected tracked state.
constexpr std::uint32_t none_held = 0;

// Builds a modifier-change record for one key code. The last two fields stay zero; the mouse
// helper fills the first of them with a button number and the disabled helper fills the second
// with source flags.
TapEvent flags_changed(std::int64_t keycode, std::uint64_t flags) {
    return {TapEventType::FlagsChanged, keycode, flags, 0, 0};
}
TapEvent key(TapEventType type, std::int64_t keycode, std::uint64_t flags) {
    return {type, keycode, flags, 0, 0};
}
// Mouse records carry no key code. The button defaults to 0 because the left and right button
// types name themselves. The other-button type needs a number: in the scenarios 2, 3 and 4 give
// middle, X1 and X2, and 5 gives no report.
TapEvent mouse(TapEventType type, std::uint64_t flags, std::int64_t button = 0) {
    return {type, 0, flags, button, 0};
}
// A tap-disabled notice whose last field holds the combined source flags. The scenarios show that
// these, not the notice's own flags, set the tracked state afterwards.
TapEvent disabled(std::uint64_t flags, std::uint64_t source_flags) {
    return {TapEventType::DisabledByTimeout, 0, flags, 0, source_flags};
}

// One event fed to the listener and what must follow: the return value of handle, the single
// report expected on the queue, and the tracked modifiers after the step.
struct Step {
    TapEvent event;
    bool withheld;
    // Nullopt means the queue must stay empty for this step. Reports are compared through
    // to_string, so two reports that print alike count as equal.
    std::optional<KeyEvent> sent;
    std::uint32_t tracked_after;
};

// A named run of steps over one fresh listener. The hotkeys in blocking are added to its blocking
// set before the first step.
struct Scenario {
    const char* name;
    std::vector<Hotkey> blocking;
    std::vector<Step> steps;
};

// Right Command with no key: the hotkey most scenarios register, so that its presses are withheld.
const Hotkey cmd_right_alone{Modifiers{Modifiers::cmd_right}, std::nullopt};
// The key code the listener turns into Key::K, both in reports and for a hotkey with K.
constexpr std::int64_t k_code = 0x28;
// A key code that turns into no key at all. The withheld-without-key and Fn scenarios rely on
// that.
constexpr std::int64_t no_key_code = 0x6C;

// Expected report: modifier mask, down (true) or up (false), and an optional key.
KeyEvent sent(std::uint32_t modifiers, bool down, std::optional<Key> k = std::nullopt) {
    return KeyEvent{Modifiers{modifiers}, down, k};
}

// Flags-changed records toggle the bit of the side their key code names, so one record can be a
// press or a release. In the left-Command scenario, the second identical command_left record
// clears the left bit, reports right Command alone going up and passes. A Shift release never seen
// going down likewise reports a release and leaves nothing held.
std::vector<Scenario> scenarios() {
    // Plain left and right clicks send nothing. With the Shift flag set, the left button is
    // reported with shift_left and the tracked state takes that bit, yet it is not withheld even
    // though Shift plus MouseLeft is registered.
    const auto cmd = flag::command;
    // In the Fn scenario the tracked Fn bit is toggled only by Fn's own flags-changed code, while
    // reports take Fn from the event's flag. So the K press with flags 0 reports nothing held but
    // Fn stays tracked, and a key-less code carrying the Fn flag sends no report.
    const auto shift = flag::shift;
    // Events that send no report still bring the tracked state in line. The disabled notice with
    // Command in its own flags and Shift in its source flags leaves only shift_left tracked. The
    // unknown type carrying the Command flag leaves cmd_left tracked, because with no Command bit
    // tracked the flag sets the left one.
    return {
        {"right Command alone is withheld and reported; its release passes",
         {cmd_right_alone},
         {
             {flags_changed(code::command_right, cmd), true, sent(Modifiers::cmd_right, true),
              Modifiers::cmd_right},
             {flags_changed(code::command_right, 0), false, sent(none_held, false), none_held},
         }},
        {"right Command while left Shift is held passes",
         {cmd_right_alone},
         {
             {flags_changed(code::shift_left, shift), false, sent(Modifiers::shift_left, true),
              Modifiers::shift_left},
             {flags_changed(code::command_right, shift | cmd), false,
              sent(Modifiers::shift_left | Modifiers::cmd_right, true),
              Modifiers::shift_left | Modifiers::cmd_right},
             {flags_changed(code::shift_left, cmd), false, sent(Modifiers::cmd_right, false),
              Modifiers::cmd_right},
         }},
        {"K typed while right Command is held passes and is reported with its key",
         {cmd_right_alone},
         {
             {flags_changed(code::command_right, cmd), true, sent(Modifiers::cmd_right, true),
              Modifiers::cmd_right},
             {key(TapEventType::KeyDown, k_code, cmd), false, sent(Modifiers::cmd_right, true, Key::K),
              Modifiers::cmd_right},
             {key(TapEventType::KeyUp, k_code, cmd), false, sent(Modifiers::cmd_right, false, Key::K),
              Modifiers::cmd_right},
         }},
        {"left Command pressed while right Command is held is withheld",
         {cmd_right_alone},
         {
             {flags_changed(code::command_right, cmd), true, sent(Modifiers::cmd_right, true),
              Modifiers::cmd_right},
             {flags_changed(code::command_left, cmd), true, sent(Modifiers::cmd, true), Modifiers::cmd},
             {flags_changed(code::command_left, cmd), false, sent(Modifiers::cmd_right, false),
              Modifiers::cmd_right},
         }},
        {"a key code without a key is withheld while right Command is held, unless Fn is set",
         {cmd_right_alone},
         {
             {flags_changed(code::command_right, cmd), true, sent(Modifiers::cmd_right, true),
              Modifiers::cmd_right},
             {key(TapEventType::KeyDown, no_key_code, cmd), true, sent(Modifiers::cmd_right, true),
              Modifiers::cmd_right},
             {key(TapEventType::KeyUp, no_key_code, cmd), true, sent(Modifiers::cmd_right, false),
              Modifiers::cmd_right},
             {key(TapEventType::KeyDown, no_key_code, cmd | flag::function), false, std::nullopt,
              Modifiers::cmd_right},
         }},
        {"Caps Lock reports its key by the lock state and never toggles a modifier bit",
         {},
         {
             {flags_changed(code::caps_lock, flag::caps_lock), false, sent(none_held, true, Key::CapsLock),
              none_held},
             {flags_changed(code::caps_lock, 0), false, sent(none_held, false, Key::CapsLock), none_held},
         }},
        {"Caps Lock registered with no modifier is withheld in both directions",
         {{Modifiers{}, Key::CapsLock}},
         {
             {flags_changed(code::caps_lock, flag::caps_lock), true, sent(none_held, true, Key::CapsLock),
              none_held},
             {flags_changed(code::caps_lock, 0), true, sent(none_held, false, Key::CapsLock), none_held},
         }},
        {"Fn toggles its bit while the reported bit follows the event's flag",
         {},
         {
             {flags_changed(code::function, flag::function), false, sent(Modifiers::fn, true), Modifiers::fn},
             {key(TapEventType::KeyDown, k_code, 0), false, sent(none_held, true, Key::K), Modifiers::fn},
             {flags_changed(code::function, 0), false, sent(none_held, false), none_held},
             {key(TapEventType::KeyDown, no_key_code, flag::function), false, std::nullopt, none_held},
             {key(TapEventType::KeyDown, no_key_code, 0), false, sent(none_held, true), none_held},
         }},
        {"a flags-changed code that is neither modifier nor key sends nothing",
         {},
         {{flags_changed(0x34, 0), false, std::nullopt, none_held}}},
        {"mouse buttons with and without modifiers",
         {{Modifiers{Modifiers::shift_left}, Key::MouseLeft}},
         {
             {mouse(TapEventType::LeftMouseDown, 0), false, std::nullopt, none_held},
             {mouse(TapEventType::OtherMouseDown, 0, 2), false, sent(none_held, true, Key::MouseMiddle),
              none_held},
             {mouse(TapEventType::OtherMouseUp, 0, 3), false, sent(none_held, false, Key::MouseX1),
              none_held},
             {mouse(TapEventType::OtherMouseDown, 0, 4), false, sent(none_held, true, Key::MouseX2),
              none_held},
             {mouse(TapEventType::OtherMouseDown, 0, 5), false, std::nullopt, none_held},
             {mouse(TapEventType::LeftMouseDown, shift), false,
              sent(Modifiers::shift_left, true, Key::MouseLeft), Modifiers::shift_left},
             {mouse(TapEventType::RightMouseUp, shift), false,
              sent(Modifiers::shift_left, false, Key::MouseRight), Modifiers::shift_left},
             {mouse(TapEventType::RightMouseDown, 0), false, std::nullopt, none_held},
             {mouse(TapEventType::LeftMouseUp, flag::function), false,
              sent(Modifiers::fn, false, Key::MouseLeft), none_held},
         }},
        {"right Command held before the start: its release is a release, and the next press matches",
         {cmd_right_alone},
         {
             {flags_changed(code::command_right, 0), false, sent(none_held, false), none_held},
             {flags_changed(code::command_right, cmd), true, sent(Modifiers::cmd_right, true),
              Modifiers::cmd_right},
         }},
        {"a Shift release never seen going down leaves nothing held",
         {cmd_right_alone},
         {
             {flags_changed(code::shift_left, 0), false, sent(none_held, false), none_held},
             {flags_changed(code::shift_right, 0), false, sent(none_held, false), none_held},
             {flags_changed(code::command_right, cmd), true, sent(Modifiers::cmd_right, true),
              Modifiers::cmd_right},
         }},
        {"a modifier change brings every kind in line with the event's flags",
         {cmd_right_alone},
         {
             // Shift went down where nothing reported it; the next key event carries its flag
             {key(TapEventType::KeyDown, k_code, shift), false, sent(Modifiers::shift_left, true, Key::K),
              Modifiers::shift_left},
             // and its release was missed: the Command press says Shift is up
             {flags_changed(code::command_right, cmd), true, sent(Modifiers::cmd_right, true),
              Modifiers::cmd_right},
         }},
        {"releasing one Shift while the other is held keeps the kind",
         {},
         {
             {flags_changed(code::shift_left, shift), false, sent(Modifiers::shift_left, true),
              Modifiers::shift_left},
             {flags_changed(code::shift_right, shift), false, sent(Modifiers::shift, true), Modifiers::shift},
             {flags_changed(code::shift_left, shift), false, sent(Modifiers::shift_right, false),
              Modifiers::shift_right},
             {flags_changed(code::shift_right, 0), false, sent(none_held, false), none_held},
         }},
        {"the Command flag with no Command bit tracked sets the left bit, in kind order",
         {},
         {
             {key(TapEventType::KeyDown, k_code, cmd), false, sent(Modifiers::cmd_left, true, Key::K),
              Modifiers::cmd_left},
             {key(TapEventType::KeyDown, k_code, flag::control | shift | flag::option), false,
              sent(Modifiers::ctrl_left | Modifiers::shift_left | Modifiers::opt_left, true, Key::K),
              Modifiers::ctrl_left | Modifiers::shift_left | Modifiers::opt_left},
         }},
        {"a right-side bit survives while its flag is present",
         {},
         {
             {flags_changed(code::option_right, flag::option), false, sent(Modifiers::opt_right, true),
              Modifiers::opt_right},
             {key(TapEventType::KeyUp, k_code, flag::option), false,
              sent(Modifiers::opt_right, false, Key::K), Modifiers::opt_right},
         }},
        {"the disabled notice brings the tracked state in line with the combined source flags",
         {},
         {
             {flags_changed(code::command_right, cmd), false, sent(Modifiers::cmd_right, true),
              Modifiers::cmd_right},
             // the event's own flags keep Command; the combined state says only Shift is down now
             {disabled(cmd, shift), false, std::nullopt, Modifiers::shift_left},
             {{TapEventType::DisabledByUserInput, 0, 0, 0, 0}, false, std::nullopt, none_held},
         }},
        {"a hotkey with a key withholds its key events, not the modifier presses",
         {{Modifiers{Modifiers::ctrl}, Key::K}},
         {
             {flags_changed(code::control_left, flag::control), false, sent(Modifiers::ctrl_left, true),
              Modifiers::ctrl_left},
             {key(TapEventType::KeyDown, k_code, flag::control), true,
              sent(Modifiers::ctrl_left, true, Key::K), Modifiers::ctrl_left},
             {key(TapEventType::KeyUp, k_code, flag::control), true,
              sent(Modifiers::ctrl_left, false, Key::K), Modifiers::ctrl_left},
             {key(TapEventType::KeyDown, k_code, flag::control | shift), false,
              sent(Modifiers::ctrl_left | Modifiers::shift_left, true, Key::K),
              Modifiers::ctrl_left | Modifiers::shift_left},
         }},
        {"an unknown event type passes without a report",
         {cmd_right_alone},
         {{{static_cast<TapEventType>(22), 0, cmd, 0, 0}, false, std::nullopt, Modifiers::cmd_left}}},
    };
}

// Each scenario gets its own queue, blocking set and listener, so tracked state never carries from
// one scenario into the next. Both traces name the scenario and the step in any failure.
TEST(ListenerStateTest, JudgesEventByEvent) {
    for (const Scenario& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        // The listener takes shared pointers, so it holds its own share of the queue and of the
        // blocking set.
        auto queue = std::make_shared<Queue<KeyEvent>>();
        auto blocking = std::make_shared<BlockingSet>();
        for (const Hotkey& hotkey : scenario.blocking) blocking->add(hotkey);
        ListenerState state(queue, blocking);
        int index = 0;
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            // handle returns whether the event is withheld from the system.
            EXPECT_EQ(state.handle(step.event), step.withheld);
            const auto got = queue->try_recv();
            EXPECT_EQ(got.has_value(), step.sent.has_value());
            if (got && step.sent) {
                EXPECT_EQ(to_string(*got), to_string(*step.sent));
            }
            EXPECT_FALSE(queue->try_recv().has_value()) << "one report at most";
            // Tracked state is compared as text, the same way the reports are.
            EXPECT_EQ(to_string(state.tracked()), to_string(Modifiers{step.tracked_after}));
        }
    }
}

// With a null blocking set the listener withholds nothing yet still reports. Right Command pressed
// alone passes through and its press is queued.
TEST(ListenerStateTest, WithoutBlockingSetNothingIsWithheld) {
    auto queue = std::make_shared<Queue<KeyEvent>>();
    ListenerState state(queue, nullptr);
    EXPECT_FALSE(state.handle(flags_changed(code::command_right, flag::command)));
    EXPECT_EQ(queue->try_recv(), sent(Modifiers::cmd_right, true));
}

// After the receiver is dropped the listener keeps judging and tracking. The right Command press
// is still withheld and tracked, and its report goes nowhere.
TEST(ListenerStateTest, ReportsAreDroppedOnceTheReceiverIsGoneAndJudgingGoesOn) {
    auto queue = std::make_shared<Queue<KeyEvent>>();
    auto blocking = std::make_shared<BlockingSet>();
    blocking->add(cmd_right_alone);
    ListenerState state(queue, blocking);
    queue->drop_receiver();
    EXPECT_TRUE(state.handle(flags_changed(code::command_right, flag::command)));
    EXPECT_EQ(state.tracked(), Modifiers{Modifiers::cmd_right});
    EXPECT_FALSE(queue->try_recv().has_value());
}

// Destroying the listener at the end of the inner scope closes the queue. The report it made is
// still received first, and only then does a zero wait answer Closed.
TEST(ListenerStateTest, TheLastShareClosesTheQueue) {
    auto queue = std::make_shared<Queue<KeyEvent>>();
    {
        ListenerState state(queue, nullptr);
        (void)state.handle(key(TapEventType::KeyDown, k_code, 0));
    }
    KeyEvent event;
    EXPECT_EQ(queue->recv_for(std::chrono::milliseconds(0), event), Queue<KeyEvent>::Wait::Item);
    EXPECT_EQ(queue->recv_for(std::chrono::milliseconds(0), event), Queue<KeyEvent>::Wait::Closed);
}

// withheld_codes turns hotkeys into key codes to hold back. Right Command alone gives both Command
// codes, Control-left plus K gives only K's code, and Fn plus Shift-left gives both Shift codes
// and Fn's. A mouse hotkey or an empty set gives none.
TEST(WithheldCodesTest, KeysOfTheBlockingSet) {
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(withheld_codes({cmd_right_alone}), (V{code::command_right, code::command_left}));
    EXPECT_EQ(withheld_codes({{Modifiers{Modifiers::ctrl_left}, Key::K}}), V{k_code});
    EXPECT_EQ(withheld_codes({{Modifiers{Modifiers::fn | Modifiers::shift_left}, std::nullopt}}),
              (V{code::shift_left, code::shift_right, code::function}));
    EXPECT_TRUE(withheld_codes({{Modifiers{Modifiers::cmd}, Key::MouseLeft}}).empty());
    EXPECT_TRUE(withheld_codes({}).empty());
}

}  // namespace
}  // namespace keywatch
