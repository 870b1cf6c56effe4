/*
 * Drives dictation::Triggers through fake global-shortcut and keyboard-tap sources, with counting
 * callbacks in place of real recording. The Fixture hands one set of atomics and guarded combos to
 * Triggers::create, so each test sets and reads the same state the triggers use. Scripted press,
 * release and chord calls check the hold, toggle and chord rules. set_hotkey and
 * set_assistant_hotkey are checked for registration, storing, events and refusals. The
 * modifier-only listener runs on its own thread, so those tests deliver tap events and poll with
 * wait_until.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dictation/hotkey.hpp"
#include "dictation/triggers.hpp"
#include "platform/fake/global_shortcuts/fake_global_shortcuts.hpp"
#include "platform/fake/keyboard_tap/fake_keyboard_tap.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using platform::HotkeyCombo;
using platform::ShortcutState;
using testsupport::wait_until;

// Passed by reference to Triggers::create, so a test's stores here change what the triggers see.
struct Fixture {
    std::atomic<bool> key_held{false}, toggle_mode{false}, is_recording{false}, modkey_running{false},
        modkey_enabled{false};
    // Hold the combination registered for each trigger, empty while none is registered.
    velnor::Guarded<std::optional<HotkeyCombo>> dictation_combo, assistant_combo;
    std::atomic<int> begins{0}, assistant_begins{0}, ends{0}, cancels{0};
    // Each successful hotkey or toggle store, as (key, text), in call order.
    std::vector<std::pair<std::string, std::string>> stored;
    // While set, both hotkey stores fail with this message and record nothing; the toggle store
    // ignores it.
    std::optional<std::string> store_failure;
    velnor::RecordingEventSink events;
    platform::fake::FakeKeyboardSource keyboard;
    std::shared_ptr<dictation::Triggers> triggers;
    // The callback reads triggers only when a shortcut fires, which is after the constructor has
    // filled it.
    platform::fake::FakeGlobalShortcuts shortcuts{
        [this](const HotkeyCombo& combo, ShortcutState state) { triggers->on_shortcut(combo, state); }};

    Fixture() {
        dictation::TriggerServices services;
        services.begin_recording = [this](bool assistant) {
            if (assistant) {
                ++assistant_begins;
                return;  // the assistant switch is off: nothing starts
            }
            ++begins;
            is_recording = true;
        };
        // exchange makes each recording count once: an end or cancel with nothing recording counts
        // nothing.
        services.end_recording = [this] {
            if (is_recording.exchange(false)) ++ends;
        };
        services.cancel_recording = [this] {
            if (is_recording.exchange(false)) ++cancels;
        };
        services.shortcuts = &shortcuts;
        services.events = &events;
        // Builds one store closure per settings key, so both hotkey stores share the failure
        // switch and the log.
        const auto store = [this](const char* key) {
            return [this, key](const std::string& text) -> velnor::Status {
                if (store_failure) return velnor::Error{*store_failure};
                stored.emplace_back(key, text);
                return {};
            };
        };
        services.store_dictation_hotkey = store("dictationHotkey");
        services.store_assistant_hotkey = store("assistantHotkey");
        services.store_toggle_mode = [this](bool toggle) -> velnor::Status {
            stored.emplace_back("toggleMode", toggle ? "true" : "false");
            return {};
        };
        // Lets Triggers start its modifier-only listener against the fake keyboard.
        services.tap_factory = keyboard.factory();
        triggers = dictation::Triggers::create({key_held, toggle_mode, is_recording, modkey_running,
                                                dictation_combo, assistant_combo, modkey_enabled},
                                               std::move(services));
    }
    ~Fixture() {
        // A listener thread lets go of the triggers within one poll cycle.
        std::weak_ptr<dictation::Triggers> weak = triggers;
        // After this only a listener thread can still hold the triggers; the wait below polls
        // every 1 ms for up to 60 s.
        triggers.reset();
        EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 60s, 1ms))
            << "a listener still holds the triggers";
        std::this_thread::sleep_for(50ms);
    }
};

// Trigger events in order: p press, r release, c a key going down while held (a chord).
void play(Fixture& f, const char* script) {
    // Any character other than p or r counts as a chord.
    for (const char* step = script; *step; ++step) {
        if (*step == 'p') {
            f.triggers->on_pressed(false);
        } else if (*step == 'r') {
            f.triggers->on_released();
        } else {
            f.triggers->on_chorded();
        }
    }
}

TEST(TriggerRules, HoldAndToggle) {
    struct Case {
        bool toggle;
        const char* script;  // p press, r release
        int begins, ends;
    };
    // Trace, toggle "prpr": the first p begins, r does nothing, the second p ends, the last r does
    // nothing, giving 1 begin and 1 end. In hold mode, extra presses while held begin nothing
    // more.
    const Case cases[] = {
        {false, "pr", 1, 1},    {false, "pppr", 1, 1},  // auto-repeat changes nothing
        {false, "prpr", 2, 2},  {true, "pr", 1, 0},
        {true, "prpr", 1, 1},  // the second press ends; releases do nothing
        {true, "ppprpr", 1, 1},
    };
    for (const Case& c : cases) {
        // A fresh fixture per case keeps counters and recording state from one script out of the
        // next.
        Fixture f;
        f.toggle_mode = c.toggle;
        play(f, c.script);
        EXPECT_EQ(f.begins, c.begins) << c.script << " toggle " << c.toggle;
        EXPECT_EQ(f.ends, c.ends) << c.script << " toggle " << c.toggle;
    }
}

// A key going down while the modifier-only trigger is held (c) makes the hold a shortcut: the recording
// it would end is cancelled and its release ends nothing.
TEST(TriggerRules, AChordCancelsInsteadOfDictating) {
    struct Case {
        bool toggle;
        const char* script;
        int begins, ends, cancels;
    };
    // Trace, hold "pcrpr": p begins, c cancels, r ends nothing, p begins again, r ends, giving 2
    // begins, 1 end and 1 cancel. Toggle "prpcr": p begins, the second p ends, so the later c
    // finds nothing recording to cancel.
    const Case cases[] = {
        {false, "pcr", 1, 0, 1},     // no clip, nothing typed
        {false, "pcccr", 1, 0, 1},   // one cancel for the whole hold
        {false, "pcrpr", 2, 1, 1},   // the next plain hold dictates
        {false, "pcrcpr", 2, 1, 1},  // a chord after the release is no chord
        {false, "cpr", 1, 1, 0},     // nor one before the press
        {false, "ppcpr", 1, 0, 1},   // auto-repeat keeps the hold chorded
        {true, "pcr", 1, 0, 1},      // toggle: the hold that started the recording
        {true, "pcrpr", 2, 0, 1},    // the next press starts anew
        {true, "prpcr", 1, 1, 0},    // the press that stopped it left nothing to cancel
    };
    for (const Case& c : cases) {
        Fixture f;
        f.toggle_mode = c.toggle;
        play(f, c.script);
        EXPECT_EQ(f.begins, c.begins) << c.script << " toggle " << c.toggle;
        EXPECT_EQ(f.ends, c.ends) << c.script << " toggle " << c.toggle;
        EXPECT_EQ(f.cancels, c.cancels) << c.script << " toggle " << c.toggle;
    }
}

TEST(TriggerRules, ToggleEndsARecordingStartedElsewhere) {
    Fixture f;
    f.toggle_mode = true;
    // Recording without any begin through the triggers, so in toggle mode the press ends rather
    // than starts.
    f.is_recording = true;  // the page's Dictate button
    f.triggers->on_pressed(false);
    EXPECT_EQ(f.ends, 1);
    EXPECT_EQ(f.begins, 0);
}

// A good text is registered, set as the dictation combo, stored raw under "dictationHotkey" and
// announced as a JSON-quoted "dictation-hotkey" event. Failures differ by step. An unparsable text
// clears the old registration and combo. A refused registration clears the combo. A failed store
// still leaves the new combo in effect.
TEST(SetHotkey, RegistersCombinationsAndStoresTheText) {
    Fixture f;
    ASSERT_TRUE(f.triggers->set_hotkey("⌥ ⇧ Space"));
    HotkeyCombo alt_shift_space{HotkeyCombo::alt | HotkeyCombo::shift, ' '};
    EXPECT_EQ(f.shortcuts.registered(), std::vector<HotkeyCombo>{alt_shift_space});
    EXPECT_EQ(f.dictation_combo.get(), alt_shift_space);
    ASSERT_EQ(f.stored.size(), 1u);
    EXPECT_EQ(f.stored[0], std::make_pair(std::string("dictationHotkey"), std::string("⌥ ⇧ Space")));
    EXPECT_EQ(f.events.events().back(), (velnor::RecordedEvent{"", "dictation-hotkey", "\"⌥ ⇧ Space\""}));

    // Presses of the registered combination reach the rules.
    EXPECT_TRUE(f.shortcuts.trigger(alt_shift_space, ShortcutState::Pressed));
    EXPECT_TRUE(f.shortcuts.trigger(alt_shift_space, ShortcutState::Released));
    EXPECT_EQ(f.begins, 1);
    EXPECT_EQ(f.ends, 1);

    // A new combination replaces the old one; an unparsable one leaves none registered.
    ASSERT_TRUE(f.triggers->set_hotkey("⌃ D"));
    EXPECT_EQ(f.shortcuts.registered(), (std::vector<HotkeyCombo>{HotkeyCombo{HotkeyCombo::control, 'D'}}));
    auto bad = f.triggers->set_hotkey("Right ⌥");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unsupported hotkey: Right ⌥");
    EXPECT_TRUE(f.shortcuts.registered().empty());
    EXPECT_FALSE(f.dictation_combo.get().has_value());

    // Only the next register call fails, with this message as the returned error.
    f.shortcuts.fail_next_register("combination held by another application");
    auto taken = f.triggers->set_hotkey("⌥ K");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "combination held by another application");
    EXPECT_FALSE(f.dictation_combo.get().has_value());

    f.store_failure = "disk full";
    auto unsaved = f.triggers->set_hotkey("⌥ L");
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error(), "disk full");
    EXPECT_EQ(f.dictation_combo.get(), (HotkeyCombo{HotkeyCombo::alt, 'L'})) << "the trigger stays in effect";
}

// A text longer than any combination is refused before anything changes, and never stored or echoed.
TEST(SetHotkey, OutsizedTextsAreRefusedAndChangeNothing) {
    Fixture f;
    ASSERT_TRUE(f.triggers->set_hotkey("⌃ D"));
    ASSERT_TRUE(f.triggers->set_assistant_hotkey("⌥ A"));
    const std::size_t events = f.events.events().size();
    const std::string megabyte = "Ctrl" + std::string(1'000'000, ' ') + "D";
    // kMaxComboText - 1 spaces plus "D " is kMaxComboText + 1 bytes, one over the bound; the
    // accepted text below is exactly kMaxComboText bytes.
    const std::string just_over = std::string(dictation::kMaxComboText - 1, ' ') + "D ";
    for (const std::string& combo : {megabyte, just_over}) {
        for (const bool assistant : {false, true}) {
            auto refused =
                assistant ? f.triggers->set_assistant_hotkey(combo) : f.triggers->set_hotkey(combo);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), "unsupported hotkey: " + std::to_string(combo.size()) +
                                           " bytes of text, longer than any key combination");
        }
    }
    EXPECT_EQ(f.dictation_combo.get(), (HotkeyCombo{HotkeyCombo::control, 'D'}));
    EXPECT_EQ(f.assistant_combo.get(), (HotkeyCombo{HotkeyCombo::alt, 'A'}));
    EXPECT_EQ(f.shortcuts.registered().size(), 2u);
    EXPECT_EQ(f.stored.size(), 2u);
    EXPECT_EQ(f.events.events().size(), events);
    // At the bound, a text is still taken.
    ASSERT_TRUE(f.triggers->set_hotkey(std::string(dictation::kMaxComboText - 1, ' ') + "K"));
    EXPECT_EQ(f.dictation_combo.get(), (HotkeyCombo{0, 'K'}));
}

TEST(SetAssistantHotkey, Refusals) {
    Fixture f;
    ASSERT_TRUE(f.triggers->set_hotkey("⌥ ⇧ Space"));
    struct Case {
        const char* combo;
        const char* error;
    };
    // The modifier-only refusal echoes the text with its leading space. "Space Shift Alt" is
    // refused because it parses to the same combo as the dictation hotkey, despite its other order
    // and spelling.
    const Case cases[] = {
        {" Right ⌘", " Right ⌘ is a single-modifier trigger — not supported for the assistant"},
        {"⌥ ⇧", "unsupported hotkey: ⌥ ⇧"},
        {"Space Shift Alt", "that combo is already the dictation hotkey"},
    };
    for (const Case& c : cases) {
        auto result = f.triggers->set_assistant_hotkey(c.combo);
        ASSERT_FALSE(result) << c.combo;
        EXPECT_EQ(result.error(), c.error);
    }
    ASSERT_TRUE(f.triggers->set_assistant_hotkey("⌥ A"));
    EXPECT_EQ(f.assistant_combo.get(), (HotkeyCombo{HotkeyCombo::alt, 'A'}));
    EXPECT_EQ(f.stored.back(), std::make_pair(std::string("assistantHotkey"), std::string("⌥ A")));
    // The assistant combo reaches begin_recording with the assistant flag; in hold mode its release still
    // ends.
    f.is_recording = true;
    EXPECT_TRUE(f.shortcuts.trigger(HotkeyCombo{HotkeyCombo::alt, 'A'}, ShortcutState::Pressed));
    EXPECT_EQ(f.assistant_begins, 1);
    EXPECT_TRUE(f.shortcuts.trigger(HotkeyCombo{HotkeyCombo::alt, 'A'}, ShortcutState::Released));
    EXPECT_EQ(f.ends, 1);
}

// The listener tells a press from a release by whether the command flag is set on the
// right-Command FlagsChanged event.
platform::TapEvent right_command(bool down) {
    platform::TapEvent e;
    e.type = platform::TapEventType::FlagsChanged;
    e.keycode = platform::tap_code::command_right;
    e.flags = down ? platform::tap_flag::command : 0;
    return e;
}

TEST(ModifierListener, RightCommandAloneDrivesDictation) {
    Fixture f;
    // A modifier-only text turns on modkey_enabled and starts the listener thread instead of
    // registering a global shortcut. The withheld keys show up only once that thread has
    // registered with the fake tap.
    ASSERT_TRUE(f.triggers->set_hotkey("  Right ⌘ "));
    EXPECT_EQ(f.stored.back().second, "  Right ⌘ ") << "stored as received";
    EXPECT_TRUE(f.modkey_enabled.load());
    EXPECT_TRUE(f.modkey_running.load());
    ASSERT_TRUE(wait_until([&] { return !f.keyboard.withheld().empty(); }))
        << "listener registers right Command";

    f.keyboard.deliver(right_command(true));
    ASSERT_TRUE(wait_until([&] { return f.begins.load() == 1; }));
    f.keyboard.deliver(right_command(false));
    ASSERT_TRUE(wait_until([&] { return f.ends.load() == 1; }));

    // Switching to a combination unregisters right Command within a poll cycle; its events are dropped.
    ASSERT_TRUE(f.triggers->set_hotkey("⌥ K"));
    // The flag drops at once, but the thread stops withholding only on its next poll, hence the
    // wait. The 60 ms sleep then gives any stray event time to show as a begin.
    EXPECT_FALSE(f.modkey_enabled.load());
    ASSERT_TRUE(wait_until([&] { return f.keyboard.withheld().empty(); }));
    f.keyboard.deliver(right_command(true));
    f.keyboard.deliver(right_command(false));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(f.begins, 1);

    // A second spawn does not start a second listener.
    f.triggers->spawn_modkey_listener();
    EXPECT_TRUE(f.modkey_running.load());
}

// Builds a KeyDown or KeyUp tap event for the given code, with the command flag set if asked.
platform::TapEvent key(std::int64_t code, bool down, bool command) {
    platform::TapEvent e;
    e.type = down ? platform::TapEventType::KeyDown : platform::TapEventType::KeyUp;
    e.keycode = code;
    e.flags = command ? platform::tap_flag::command : 0;
    return e;
}

TEST(ModifierListener, AKeyDuringTheHoldCancelsAndTheReleaseEndsNothing) {
    Fixture f;
    ASSERT_TRUE(f.triggers->set_hotkey("Right ⌘"));
    ASSERT_TRUE(wait_until([&] { return !f.keyboard.withheld().empty(); }));
    constexpr std::int64_t e_code = 0x0E, shift_code = platform::tap_code::shift_left;

    f.keyboard.deliver(right_command(true));
    ASSERT_TRUE(wait_until([&] { return f.begins.load() == 1; }));
    f.keyboard.deliver(key(e_code, true, true));
    f.keyboard.deliver(key(e_code, false, true));
    // The key went down while right Command was held, so the recording is cancelled rather than
    // ended.
    ASSERT_TRUE(wait_until([&] { return f.cancels.load() == 1; }));
    f.keyboard.deliver(right_command(false));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(f.ends, 0);
    // The hold is cleared on release even though the chord cancelled its recording.
    EXPECT_FALSE(f.key_held.load());

    // A modifier during the hold is no chord (its release ends the hold, as before).
    f.keyboard.deliver(right_command(true));
    ASSERT_TRUE(wait_until([&] { return f.begins.load() == 2; }));
    platform::TapEvent shift;
    shift.type = platform::TapEventType::FlagsChanged;
    shift.keycode = shift_code;
    shift.flags = platform::tap_flag::command | platform::tap_flag::shift;
    // A FlagsChanged event for shift with command still set adds a modifier, not a key, so no
    // cancel follows.
    f.keyboard.deliver(shift);
    shift.flags = platform::tap_flag::command;
    f.keyboard.deliver(shift);
    ASSERT_TRUE(wait_until([&] { return f.ends.load() == 1; }));
    f.keyboard.deliver(right_command(false));

    // And a plain hold right after dictates.
    f.keyboard.deliver(right_command(true));
    // The count of cancels below stays at 1, so the chord state did not carry over into this plain
    // hold.
    ASSERT_TRUE(wait_until([&] { return f.begins.load() == 3; }));
    f.keyboard.deliver(right_command(false));
    ASSERT_TRUE(wait_until([&] { return f.ends.load() == 2; }));
    EXPECT_EQ(f.cancels, 1);
}

TEST(ModifierListener, AFailedStartCanBeTriedAgain) {
    Fixture f;
    // Only the next tap start fails. modkey_enabled is set directly because set_hotkey is not
    // called here.
    f.keyboard.fail_next_start(platform::TapFailure::PermissionDenied);
    f.modkey_enabled.store(true);
    ::testing::internal::CaptureStderr();
    f.triggers->start_modkey_listener();
    // The failed thread clears modkey_running, and only then is the captured stderr read for the
    // "[modkey]" line.
    ASSERT_TRUE(wait_until([&] { return !f.modkey_running.load(); }));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[modkey] keywatch manager failed to start: ")) << err;

    // After the failure a second start goes through. modkey_running is true as soon as the call
    // returns, while the fake tap reports running only later.
    f.triggers->start_modkey_listener();
    EXPECT_TRUE(f.modkey_running.load());
    ASSERT_TRUE(wait_until([&] { return f.keyboard.running(); }));
}

}  // namespace
