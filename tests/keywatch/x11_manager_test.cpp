// The hotkey manager over the X11 tap: right Command alone, pressed through XTest on a real X server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "keywatch/keywatch.hpp"
#include "platform/linux/keyboard_tap/x11_keyboard_tap.hpp"
#include "support/wait.hpp"
#include "support/x11/x11_test_support.hpp"

#include <X11/Xlib.h>

namespace keywatch {
namespace {

using namespace std::chrono_literals;

// A hotkey of the right Command modifier alone, with no key, which every test here registers.
const Hotkey cmd_right_alone{Modifiers{Modifiers::cmd_right}, std::nullopt};

// Polls try_recv until `count` events have come or 5 s pass, then waits 150 ms more and drains
// again, so surplus events show up in the comparison; with `count` 0 the wait ends at once and
// only that grace period can catch stray events.
std::vector<HotkeyEvent> collect(HotkeyManager& manager, std::size_t count) {
    std::vector<HotkeyEvent> got;
    testsupport::wait_until(
        [&] {
            while (auto event = manager.try_recv()) got.push_back(*event);
            return got.size() >= count;
        },
        5s);
    std::this_thread::sleep_for(150ms);
    while (auto extra = manager.try_recv()) got.push_back(*extra);
    return got;
}

TEST(X11ManagerTest, RightCommandAloneIsReportedAndWithheld) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    x11test::KeyRecorderWindow window;
    ASSERT_TRUE(window.ok());
    x11test::FakeInput input;
    // The manager is built over the X11 tap with blocking, so a registered lone right Command is
    // withheld from the window as well as reported.
    auto manager = HotkeyManager::new_with_blocking(platform::x11_keyboard_tap_factory());
    ASSERT_TRUE(manager) << manager.error().text();
    auto id = manager.value().register_hotkey(cmd_right_alone);
    ASSERT_TRUE(id);

    input.down("Super_R");
    input.up("Super_R");
    EXPECT_EQ(collect(manager.value(), 2), (std::vector<HotkeyEvent>{{id.value(), HotkeyState::Pressed},
                                                                     {id.value(), HotkeyState::Released}}));

    // Held with a key typed: the key reaches the window and makes the hold a chord.
    input.down("Super_R");
    // A key typed during the hold adds a Chorded event between Pressed and Released.
    input.tap("x");
    input.up("Super_R");
    EXPECT_EQ(collect(manager.value(), 3), (std::vector<HotkeyEvent>{{id.value(), HotkeyState::Pressed},
                                                                     {id.value(), HotkeyState::Chorded},
                                                                     {id.value(), HotkeyState::Released}}));
    // Only x has reached the window so far; both lone right Command presses above were withheld.
    ASSERT_TRUE(window.wait_for_press("x"));

    // Right Command with Shift held is neither a press nor withheld.
    input.down("Shift_L");
    input.tap("Super_R");
    input.up("Shift_L");
    // With Shift held, nothing is reported within the grace period.
    EXPECT_TRUE(collect(manager.value(), 0).empty());
    // The record shows Super_R once, from the Shift case; the two earlier holds never reached the
    // window.
    EXPECT_EQ(window.presses(100ms), (std::vector<std::string>{"x", "Shift_L", "Super_R"}));

    // After unregistering, right Command reaches the window again.
    ASSERT_TRUE(manager.value().unregister(id.value()));
    input.tap("Super_R");
    EXPECT_TRUE(collect(manager.value(), 0).empty());
    ASSERT_TRUE(window.wait_for_press("Super_R"));
    // The four presses are x, Shift_L, Super_R with Shift, and the Super_R after unregistering.
    EXPECT_EQ(window.presses(0ms).size(), 4u);
}

TEST(X11ManagerTest, DropReleasesTheGrab) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    x11test::KeyRecorderWindow window;
    ASSERT_TRUE(window.ok());
    x11test::FakeInput input;
    {
        auto manager = HotkeyManager::new_with_blocking(platform::x11_keyboard_tap_factory());
        ASSERT_TRUE(manager) << manager.error().text();
        ASSERT_TRUE(manager.value().register_hotkey(cmd_right_alone));
        input.tap("Super_R");
        // The single tap gives one Pressed and one Released.
        EXPECT_EQ(collect(manager.value(), 2).size(), 2u);
    }
    // The manager has been destroyed at the end of the block above, so its grab must be gone.
    input.tap("Super_R");
    EXPECT_TRUE(window.wait_for_press("Super_R"));
    // Only this press is recorded, so the tap made while the manager lived was withheld.
    EXPECT_EQ(window.presses(0ms), std::vector<std::string>{"Super_R"});
}

TEST(X11ManagerTest, ServerGoingAwayLeavesAQuietManager) {
    x11test::PrivateXServer server;
    ASSERT_TRUE(server.started());
    testsupport::ScopedEnv display("DISPLAY", server.name());
    auto manager = HotkeyManager::new_with_blocking(platform::x11_keyboard_tap_factory());
    ASSERT_TRUE(manager) << manager.error().text();
    auto id = manager.value().register_hotkey(cmd_right_alone);
    ASSERT_TRUE(id);
    // The server stops under a live manager; the 300 ms pause gives the tap time to see it go.
    server.stop();
    std::this_thread::sleep_for(300ms);
    // With the server gone, no event arrives, yet unregister and register still succeed.
    EXPECT_FALSE(manager.value().try_recv().has_value());
    EXPECT_TRUE(manager.value().unregister(id.value()));
    EXPECT_TRUE(manager.value().register_hotkey(cmd_right_alone));
}

TEST(X11ManagerTest, NoDisplayIsPermissionDenied) {
    // DISPLAY is unset for this test, and creating the manager must fail with PermissionDenied.
    testsupport::ScopedEnv display("DISPLAY", std::nullopt);
    auto manager = HotkeyManager::new_with_blocking(platform::x11_keyboard_tap_factory());
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error().kind(), ErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace keywatch
