// The X11 keyboard tap against a real X server, driven by XTest through xdotool.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <mutex>
#include <thread>

#include "platform/linux/keyboard_tap/keysym_codes.hpp"
#include "platform/linux/keyboard_tap/x11_keyboard_tap.hpp"
#include "platform/linux/keystrokes/xtest_keystrokes.hpp"
#include "support/wait.hpp"
#include "support/x11/x11_test_support.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

struct Recorder {
    std::mutex mutex;
    std::vector<TapEvent> events;
    std::uint64_t applied = 0;
    std::function<bool(const TapEvent&)> verdict = [](const TapEvent&) { return false; };

    TapHooks hooks() {
        return {[this](const TapEvent& event) {
                    std::lock_guard lock(mutex);
                    events.push_back(event);
                    return verdict(event);
                },
                [this](std::uint64_t generation) {
                    std::lock_guard lock(mutex);
                    applied = generation;
                }};
    }
    bool applied_at_least(std::uint64_t generation) {
        return wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return applied >= generation;
            },
            5s);
    }
    std::vector<TapEvent> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

std::string describe(const TapEvent& e) {
    return "type " + std::to_string(static_cast<std::uint32_t>(e.type)) + " code " +
           std::to_string(e.keycode) + " flags " + std::to_string(e.flags) + " button " +
           std::to_string(e.button);
}

class X11KeyboardTapTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(own.ok()) << "the tests need Xvfb"; }
    x11test::OwnDisplay own;
};

TEST(KeysymCodesTest, LayoutKeysymsGiveTheListenerCodes) {
    const std::pair<KeySym, std::int64_t> cases[] = {
        {XK_a, 0x00},
        {XK_K, 0x28},
        {XK_1, 0x12},
        {XK_F1, 0x7A},
        {XK_F20, 0x5A},
        {XK_space, 0x31},
        {XK_BackSpace, 0x33},
        {XK_Delete, 0x75},
        {XK_KP_Home, 0x59},
        {XK_KP_7, 0x59},
        {XK_Num_Lock, 0x47},
        {XK_Super_R, tap_code::command_right},
        {XK_Super_L, tap_code::command_left},
        {XK_Alt_L, tap_code::option_left},
        {XK_ISO_Level3_Shift, tap_code::option_right},
        {XK_Caps_Lock, tap_code::caps_lock},
        {0x100811D0 /* XF86XK_Fn */, tap_code::function},
        {XK_Scroll_Lock, tap_code::unknown},
        {XK_Print, tap_code::unknown},
    };
    for (const auto& [keysym, code] : cases) EXPECT_EQ(x11::tap_code_of_keysym(keysym), code) << keysym;
}

// The program types while the user holds Shift: its own keys (the release of Shift, the letters, its
// own Shift for the capitals, Shift pressed again) are never reported, and the user's Shift stays held
// for the listener, whichever device the user's keys come from.
TEST_F(X11KeyboardTapTest, TheProgramsOwnTypingIsNeverReported) {
    auto own_keys = std::make_shared<x11::SyntheticKeys>();
    Recorder recorder;
    TapStart start = start_x11_keyboard_tap(recorder.hooks(), own_keys);
    ASSERT_EQ(start.failure, TapFailure::NoFailure) << start.text;
    const auto typing = x11_keystrokes({.own_keys = own_keys});
    // The hands last: Shift pressed again by the typing stays down on XTest's own device after they let
    // go, until the next typing releases it, and a synthetic press of it would be dropped meanwhile.
    for (const auto keyboard :
         {x11test::FakeInput::Keyboard::Synthetic, x11test::FakeInput::Keyboard::Hands}) {
        x11test::FakeInput user(keyboard);
        ASSERT_TRUE(user.ok());
        user.down("Shift_L");
        {
            auto connection = typing();
            ASSERT_TRUE(connection) << connection.error();
            ASSERT_TRUE(connection.value()->type_unicode("Hi! ok"));
        }
        user.tap("k");
        user.up("Shift_L");
        ASSERT_TRUE(wait_until([&] { return recorder.count() >= 4; }));
        const std::vector<TapEvent> events = recorder.take();
        const TapEvent expected[] = {
            {TapEventType::FlagsChanged, tap_code::shift_left, tap_flag::shift, 0, 0},
            {TapEventType::KeyDown, 0x28, tap_flag::shift, 0, 0},
            {TapEventType::KeyUp, 0x28, tap_flag::shift, 0, 0},
            {TapEventType::FlagsChanged, tap_code::shift_left, 0, 0, 0},
        };
        ASSERT_EQ(events.size(), std::size(expected));
        for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(describe(events[i]), describe(expected[i]));
    }
}

TEST_F(X11KeyboardTapTest, TranslatesKeysModifiersAndButtons) {
    Recorder recorder;
    TapStart start = start_x11_keyboard_tap(recorder.hooks());
    ASSERT_EQ(start.failure, TapFailure::NoFailure) << start.text;
    ASSERT_TRUE(start.tap);

    x11test::FakeInput input;
    ASSERT_TRUE(input.ok());
    input.down("Super_R");
    input.tap("k");
    input.up("Super_R");
    ASSERT_TRUE(wait_until([&] { return recorder.count() >= 4; }));
    const std::vector<TapEvent> keys = recorder.take();
    ASSERT_EQ(keys.size(), 4u);
    const TapEvent expected_keys[] = {
        {TapEventType::FlagsChanged, tap_code::command_right, tap_flag::command, 0, 0},
        {TapEventType::KeyDown, 0x28, tap_flag::command, 0, 0},
        {TapEventType::KeyUp, 0x28, tap_flag::command, 0, 0},
        {TapEventType::FlagsChanged, tap_code::command_right, 0, 0, 0},
    };
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(describe(keys[i]), describe(expected_keys[i]));

    input.down("Shift_L");
    input.tap("Alt_R");
    input.up("Shift_L");
    ASSERT_TRUE(wait_until([&] { return recorder.count() >= 4; }));
    const std::vector<TapEvent> modifiers = recorder.take();
    ASSERT_EQ(modifiers.size(), 4u);
    EXPECT_EQ(describe(modifiers[1]), describe({TapEventType::FlagsChanged, tap_code::option_right,
                                                tap_flag::shift | tap_flag::option, 0, 0}));
    EXPECT_EQ(describe(modifiers[3]), describe({TapEventType::FlagsChanged, tap_code::shift_left, 0, 0, 0}));

    // Caps Lock reports itself on the press that switches the lock, with the lock's new state.
    input.tap("Caps_Lock");
    input.tap("Caps_Lock");
    ASSERT_TRUE(wait_until([&] { return recorder.count() >= 2; }));
    const std::vector<TapEvent> caps = recorder.take();
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(describe(caps[0]),
              describe({TapEventType::FlagsChanged, tap_code::caps_lock, tap_flag::caps_lock, 0, 0}));
    EXPECT_EQ(describe(caps[1]), describe({TapEventType::FlagsChanged, tap_code::caps_lock, 0, 0, 0}));

    input.click(2);
    input.click(1);
    input.click(9);
    ASSERT_TRUE(wait_until([&] { return recorder.count() >= 6; }));
    const std::vector<TapEvent> buttons = recorder.take();
    ASSERT_EQ(buttons.size(), 6u);
    EXPECT_EQ(describe(buttons[0]), describe({TapEventType::OtherMouseDown, 0, 0, 2, 0}));
    EXPECT_EQ(describe(buttons[1]), describe({TapEventType::OtherMouseUp, 0, 0, 2, 0}));
    EXPECT_EQ(describe(buttons[2]), describe({TapEventType::LeftMouseDown, 0, 0, 0, 0}));
    EXPECT_EQ(describe(buttons[4]), describe({TapEventType::OtherMouseDown, 0, 0, 4, 0}));
}

TEST_F(X11KeyboardTapTest, WithheldPressNeverReachesTheFocusedWindowOtherKeysDo) {
    x11test::KeyRecorderWindow window;
    ASSERT_TRUE(window.ok());
    Recorder recorder;
    recorder.verdict = [](const TapEvent& e) {
        return e.type == TapEventType::FlagsChanged && e.keycode == tap_code::command_right &&
               (e.flags & tap_flag::command) != 0;
    };
    TapStart start = start_x11_keyboard_tap(recorder.hooks());
    ASSERT_TRUE(start.tap) << start.text;
    start.tap->refresh_withheld({tap_code::command_right}, 1);
    ASSERT_TRUE(recorder.applied_at_least(1));

    x11test::FakeInput input;
    input.tap("Super_R");
    input.tap("b");
    input.down("Super_R");
    input.tap("c");
    input.up("Super_R");
    ASSERT_TRUE(window.wait_for_press("c"));
    EXPECT_EQ(window.presses(100ms), (std::vector<std::string>{"b", "c"}));
    // Every press was still observed, the withheld ones included.
    ASSERT_TRUE(wait_until([&] { return recorder.count() >= 8; }));

    // A key that is grabbed but judged to pass is replayed to the window.
    {
        std::lock_guard lock(recorder.mutex);
        recorder.verdict = [](const TapEvent&) { return false; };
    }
    input.tap("Super_R");
    EXPECT_TRUE(window.wait_for_press("Super_R"));

    // Once nothing is withheld any more the grab is gone as well.
    start.tap->refresh_withheld({}, 2);
    ASSERT_TRUE(recorder.applied_at_least(2));
    x11test::KeyRecorderWindow other("grabber");
    ASSERT_TRUE(other.ok());
    input.tap("Super_R");
    EXPECT_TRUE(other.wait_for_press("Super_R"));
}

TEST_F(X11KeyboardTapTest, NoDisplayIsPermissionDenied) {
    testsupport::ScopedEnv display("DISPLAY", ":4093");
    Recorder recorder;
    TapStart start = start_x11_keyboard_tap(recorder.hooks());
    EXPECT_EQ(start.failure, TapFailure::PermissionDenied);
    EXPECT_FALSE(start.tap);
    EXPECT_NE(start.text.find(":4093"), std::string::npos) << start.text;
}

TEST_F(X11KeyboardTapTest, ServerGoingAwayEndsTheTapAndReleasesItsHooks) {
    x11test::PrivateXServer server;
    ASSERT_TRUE(server.started());
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    TapStart start;
    {
        testsupport::ScopedEnv display("DISPLAY", server.name());
        start = start_x11_keyboard_tap({[sentinel](const TapEvent&) { return false; }, [](std::uint64_t) {}});
    }
    sentinel.reset();
    ASSERT_TRUE(start.tap) << start.text;
    EXPECT_FALSE(watch.expired());
    server.stop();
    EXPECT_TRUE(wait_until([&] { return watch.expired(); }));
    start.tap.reset();  // stopping an ended tap returns at once
}

}  // namespace
}  // namespace platform
