// The hotkey manager: registration, matching and its threads, over a fake tap.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "keywatch/keywatch.hpp"
#include "platform/fake/keyboard_tap/fake_keyboard_tap.hpp"
#include "support/wait.hpp"

namespace keywatch {
namespace {

using namespace std::chrono_literals;
using platform::TapEvent;
using platform::TapEventType;
namespace flag = platform::tap_flag;
namespace code = platform::tap_code;

// Right Command with no key, and Control on either side with K. The second serves as the
// hotkey-with-key case in the rules below.
const Hotkey cmd_right_alone{Modifiers{Modifiers::cmd_right}, std::nullopt};
const Hotkey ctrl_k{Modifiers{Modifiers::ctrl}, Key::K};
// The key code the listener turns into Key::K.
constexpr std::int64_t k_code = 0x28;

// Builds a listener report directly, so the matching rules are tested without any tap or thread.
KeyEvent ev(std::uint32_t modifiers, bool down, std::optional<Key> key = std::nullopt) {
    return {Modifiers{modifiers}, down, key};
}

// ---- matching rules, one event at a time ----

struct MatchStep {
    // Report passed to process_event.
    KeyEvent event;
    // Notices process_event must return for that report, in order; empty means none.
    std::vector<HotkeyEvent> notices;
};

struct MatchScenario {
    const char* name;
    std::vector<Hotkey> hotkeys;  // registered under 0, 1, ...
    std::vector<MatchStep> steps;
};

// Each scenario works on a fresh ManagerState, so holds and chords never carry across scenarios.
// For example, in the Ctrl+K scenario both Control bits are held at first. Releasing the right one
// leaves ctrl_left, which still matches generic Control, so nothing is sent until K goes up.
TEST(ProcessEventTest, PressAndReleaseRules) {
    const HotkeyEvent pressed0{{0}, HotkeyState::Pressed}, released0{{0}, HotkeyState::Released},
        chorded0{{0}, HotkeyState::Chorded};
    const MatchScenario scenarios[] = {
        {"right Command alone",
         {cmd_right_alone},
         {{ev(Modifiers::cmd_right, true), {pressed0}}, {ev(0, false), {released0}}}},
        {"the first key going down while held makes the hold a chord; key-ups and more keys send nothing",
         {cmd_right_alone},
         {{ev(Modifiers::cmd_right, true), {pressed0}},
          {ev(Modifiers::cmd_right, true, Key::K), {chorded0}},
          {ev(Modifiers::cmd_right, false, Key::K), {}},
          {ev(Modifiers::cmd_right, true, Key::K), {}},
          {ev(Modifiers::cmd_right, true, Key::Space), {}},
          {ev(0, false), {released0}}}},
        {"each hold is judged afresh",
         {cmd_right_alone},
         {{ev(Modifiers::cmd_right, true), {pressed0}},
          {ev(Modifiers::cmd_right, true, Key::E), {chorded0}},
          {ev(0, false), {released0}},
          {ev(0, true, Key::E), {}},
          {ev(Modifiers::cmd_right, true), {pressed0}},
          {ev(Modifiers::cmd_right, true, Key::L), {chorded0}},
          {ev(0, false), {released0}}}},
        {"Caps Lock, mouse buttons, modifiers and key-less codes are no chord",
         {cmd_right_alone},
         {{ev(Modifiers::cmd_right, true), {pressed0}},
          {ev(Modifiers::cmd_right, true, Key::CapsLock), {}},
          {ev(Modifiers::cmd_right, true, Key::MouseLeft), {}},
          {ev(Modifiers::cmd_right, true, Key::MouseMiddle), {}},
          {ev(Modifiers::cmd_right, true, Key::MouseX2), {}},
          {ev(Modifiers::cmd_right, true), {}},
          {ev(Modifiers::cmd_right | Modifiers::opt_left, true), {}},
          {ev(Modifiers::cmd_right, false), {released0}}}},
        {"a key while nothing is held, or while a hotkey with a key is held, is no chord",
         {ctrl_k},
         {{ev(0, true, Key::E), {}},
          {ev(Modifiers::ctrl_left, true, Key::K), {pressed0}},
          {ev(Modifiers::ctrl_left, true, Key::J), {}},
          {ev(Modifiers::ctrl_left, false, Key::K), {released0}}}},
        {"another modifier while held: its release releases, the later right Command release sends nothing",
         {cmd_right_alone},
         {{ev(Modifiers::cmd_right, true), {pressed0}},
          {ev(Modifiers::cmd_right | Modifiers::shift_left, true), {}},
          {ev(Modifiers::cmd_right, false), {released0}},
          {ev(0, false), {}}}},
        {"right Command pressed while another kind is held sends nothing",
         {cmd_right_alone},
         {{ev(Modifiers::opt_left, true), {}}, {ev(Modifiers::opt_left | Modifiers::cmd_right, true), {}}}},
        {"auto-repeat presses a hotkey with a key once",
         {ctrl_k},
         {{ev(Modifiers::ctrl_left, true), {}},
          {ev(Modifiers::ctrl_left, true, Key::K), {pressed0}},
          {ev(Modifiers::ctrl_left, true, Key::K), {}},
          {ev(Modifiers::ctrl_left, true, Key::K), {}},
          {ev(Modifiers::ctrl_left, false, Key::K), {released0}}}},
        {"releasing Control first releases Ctrl+K",
         {ctrl_k},
         {{ev(Modifiers::ctrl_left, true, Key::K), {pressed0}},
          {ev(0, false), {released0}},
          {ev(0, false, Key::K), {}}}},
        {"a modifier release that still matches keeps Ctrl+K held",
         {ctrl_k},
         {{ev(Modifiers::ctrl, true, Key::K), {pressed0}},
          {ev(Modifiers::ctrl_right, false), {}},
          {ev(Modifiers::ctrl_right, false, Key::K), {released0}}}},
        {"a release never presses, a press never releases",
         {cmd_right_alone},
         {{ev(Modifiers::cmd_right, false), {}},
          {ev(Modifiers::cmd_right, true), {pressed0}},
          {ev(Modifiers::cmd_right, true), {}}}},
        {"an empty hotkey fires on a key-less press with nothing held",
         {Hotkey{}},
         {{ev(0, true), {pressed0}},
          {ev(0, true, Key::A), {}},
          {ev(0, false, Key::A), {}},
          {ev(0, false), {released0}}}},
    };
    for (const MatchScenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        ManagerState state;
        // Hotkeys go straight into the state's map with ids taken from next_id, so the first one
        // is id 0 and the pressed0, released0 and chorded0 notices refer to it.
        for (const Hotkey& hotkey : scenario.hotkeys)
            state.hotkeys.emplace(HotkeyId{state.next_id++}, hotkey);
        int index = 0;
        for (const MatchStep& step : scenario.steps) {
            SCOPED_TRACE("step " + std::to_string(index++) + " " + to_string(step.event));
            // Notices are compared as whole vectors, so both their order and their count matter.
            EXPECT_EQ(process_event(state, step.event), step.notices);
        }
    }
}

// ---- the manager with its threads ----

std::vector<HotkeyEvent> collect(HotkeyManager& manager, std::size_t count) {
    // Polls every 2 ms for up to 5 s until count notices have come, then pauses and drains once
    // more so unexpected extras show up. With a count of 0 the wait ends at once and only the
    // final drain matters.
    std::vector<HotkeyEvent> got;
    testsupport::wait_until(
        [&] {
            while (auto event = manager.try_recv()) got.push_back(*event);
            return got.size() >= count;
        },
        5s, 2ms);
    // Anything extra would arrive within one wait of the matching thread.
    std::this_thread::sleep_for(150ms);
    while (auto extra = manager.try_recv()) got.push_back(*extra);
    return got;
}

// Modifier-change record with zero mouse button and zero source flags.
TapEvent flags_changed(std::int64_t keycode, std::uint64_t flags) {
    return {TapEventType::FlagsChanged, keycode, flags, 0, 0};
}

// Each test gets a fresh fake source; the manager starts its tap from this source's factory.
class ManagerTest : public ::testing::Test {
  protected:
    platform::fake::FakeKeyboardSource source;
};

// Ids start at 0 and are not reused: after id 0 is unregistered, the same hotkey comes back as id
// 1. Duplicate registrations and unknown ids fail with their own kinds and texts.
TEST_F(ManagerTest, RegistrationErrorsAndIdentifiers) {
    auto manager = HotkeyManager::new_with_blocking(source.factory());
    ASSERT_TRUE(manager) << manager.error().text();
    auto first = manager.value().register_hotkey(cmd_right_alone);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.value(), HotkeyId{0});

    auto again = manager.value().register_hotkey(cmd_right_alone);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyRegistered);
    EXPECT_EQ(again.error().text(), "Hotkey already registered: CmdRight (id: HotkeyId(0))");

    auto missing = manager.value().unregister(HotkeyId{7});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Hotkey with id HotkeyId(7) not found");

    EXPECT_TRUE(manager.value().unregister(HotkeyId{0}));
    auto twice = manager.value().unregister(HotkeyId{0});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), ErrorKind::HotkeyNotFound);

    auto second = manager.value().register_hotkey(cmd_right_alone);
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value(), HotkeyId{1});
    // Through the manager, an empty hotkey and a key with no modifiers both register.
    EXPECT_TRUE(manager.value().register_hotkey(Hotkey{}));
    EXPECT_TRUE(manager.value().register_hotkey({Modifiers{}, Key::Space}));
}

// deliver on the fake answers whether the event was withheld. Right Command passes before any
// registration, and registering refreshes the tap's withheld codes.
TEST_F(ManagerTest, BlockingSetFollowsRegistrations) {
    auto manager = HotkeyManager::new_with_blocking(source.factory());
    ASSERT_TRUE(manager);
    EXPECT_EQ(source.deliver(flags_changed(code::command_right, flag::command)), false);
    EXPECT_EQ(source.deliver(flags_changed(code::command_right, 0)), false);

    auto id = manager.value().register_hotkey(cmd_right_alone);
    ASSERT_TRUE(id);
    EXPECT_GE(source.refreshes(), 1);
    EXPECT_EQ(source.withheld(), (std::vector<std::int64_t>{code::command_right, code::command_left}));
    EXPECT_EQ(source.deliver(flags_changed(code::command_right, flag::command)), true);
    // Only the press is withheld; the release passes, as in the listener tests.
    EXPECT_EQ(source.deliver(flags_changed(code::command_right, 0)), false);

    // Unregistering the only hotkey empties the withheld codes again, and the press passes once
    // more.
    ASSERT_TRUE(manager.value().unregister(id.value()));
    EXPECT_TRUE(source.withheld().empty());
    EXPECT_EQ(source.deliver(flags_changed(code::command_right, flag::command)), false);
}

TEST_F(ManagerTest, ReportsPressAndReleaseOfRightCommand) {
    auto manager = HotkeyManager::new_with_blocking(source.factory());
    ASSERT_TRUE(manager);
    auto id = manager.value().register_hotkey(cmd_right_alone);
    ASSERT_TRUE(id);

    // Six deliveries give five notices. The first hold is a plain press and release. The second
    // becomes a chord at the K key-down, and the K key-up sends nothing.
    source.deliver(flags_changed(code::command_right, flag::command));
    source.deliver(flags_changed(code::command_right, 0));
    source.deliver(flags_changed(code::command_right, flag::command));
    source.deliver({TapEventType::KeyDown, k_code, flag::command, 0, 0});
    source.deliver({TapEventType::KeyUp, k_code, flag::command, 0, 0});
    source.deliver(flags_changed(code::command_right, 0));
    EXPECT_EQ(collect(manager.value(), 5), (std::vector<HotkeyEvent>{{id.value(), HotkeyState::Pressed},
                                                                     {id.value(), HotkeyState::Released},
                                                                     {id.value(), HotkeyState::Pressed},
                                                                     {id.value(), HotkeyState::Chorded},
                                                                     {id.value(), HotkeyState::Released}}));
}

// Once unregistered, a hotkey gets no release notice even though it was pressed.
TEST_F(ManagerTest, UnregisteringAHeldHotkeySendsNoRelease) {
    auto manager = HotkeyManager::new_with_blocking(source.factory());
    ASSERT_TRUE(manager);
    auto id = manager.value().register_hotkey(cmd_right_alone);
    ASSERT_TRUE(id);
    source.deliver(flags_changed(code::command_right, flag::command));
    EXPECT_EQ(collect(manager.value(), 1), (std::vector<HotkeyEvent>{{id.value(), HotkeyState::Pressed}}));
    ASSERT_TRUE(manager.value().unregister(id.value()));
    source.deliver(flags_changed(code::command_right, 0));
    EXPECT_TRUE(collect(manager.value(), 0).empty());
}

// fail_next_start makes only the next tap start fail. The permission failure maps to
// ErrorKind::PermissionDenied, and the generic failure carries its message into the error text.
// Neither leaves a tap running.
TEST_F(ManagerTest, StartFailuresStartNothing) {
    source.fail_next_start(platform::TapFailure::PermissionDenied);
    auto denied = HotkeyManager::new_with_blocking(source.factory());
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), ErrorKind::PermissionDenied);

    source.fail_next_start(platform::TapFailure::Failed, "no XInput2");
    auto failed = HotkeyManager::new_with_blocking(source.factory());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Failed to create event tap: no XInput2");
    EXPECT_FALSE(source.running());
}

// Destroying the manager stops its tap: the fake no longer runs, and deliver answers nullopt for
// later events.
TEST_F(ManagerTest, DropStopsTheTapPromptlyAndLaterEventsGoNowhere) {
    auto manager = HotkeyManager::new_with_blocking(source.factory());
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager.value().register_hotkey(cmd_right_alone));
    EXPECT_TRUE(source.running());

    const auto started = std::chrono::steady_clock::now();
    { HotkeyManager dropped = std::move(manager.value()); }
    const auto took = std::chrono::steady_clock::now() - started;
    // Nominally one 100 ms wait; the bound only catches a hang.
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(source.running());
    EXPECT_EQ(source.deliver(flags_changed(code::command_right, flag::command)), std::nullopt);
    EXPECT_FALSE(manager.value().try_recv().has_value()) << "a moved-from manager has nothing";
}

// Ending the fake source ends event flow. Notices judged before the end are still delivered, and
// registration keeps working without a running tap.
TEST_F(ManagerTest, SourceEndingEndsTheMatchingThreadQuietly) {
    auto manager = HotkeyManager::new_with_blocking(source.factory());
    ASSERT_TRUE(manager);
    auto id = manager.value().register_hotkey(cmd_right_alone);
    ASSERT_TRUE(id);
    source.deliver(flags_changed(code::command_right, flag::command));
    source.end();
    // What was judged before the end still arrives; then nothing, and registering still works.
    EXPECT_EQ(collect(manager.value(), 1), (std::vector<HotkeyEvent>{{id.value(), HotkeyState::Pressed}}));
    EXPECT_EQ(source.deliver(flags_changed(code::command_right, 0)), std::nullopt);
    EXPECT_TRUE(manager.value().unregister(id.value()));
    EXPECT_TRUE(manager.value().register_hotkey(ctrl_k));
    EXPECT_FALSE(manager.value().try_recv().has_value());
}

// Registrations and unregistrations race against a feeder thread. Each iteration drains notices so
// none pile up. After the last unregister the withheld codes must be empty, so no earlier refresh
// may land after the final one.
TEST_F(ManagerTest, ConcurrentRegistrationsWhileEventsFlow) {
    auto manager = HotkeyManager::new_with_blocking(source.factory());
    ASSERT_TRUE(manager);
    std::thread feeder([this] {
        for (int i = 0; i < 300; ++i) {
            source.deliver(flags_changed(code::command_right, flag::command));
            source.deliver(flags_changed(code::command_right, 0));
        }
    });
    for (int i = 0; i < 100; ++i) {
        auto id = manager.value().register_hotkey(cmd_right_alone);
        ASSERT_TRUE(id);
        while (manager.value().try_recv()) {
        }
        ASSERT_TRUE(manager.value().unregister(id.value()));
    }
    feeder.join();
    EXPECT_TRUE(source.withheld().empty());
}

}  // namespace
}  // namespace keywatch
