// Dictation beside the keys the user holds, in the program on a real desktop: a new hold right after a
// release, modifiers held while the transcript is typed, a Stop clicked while the trigger is held, and
// key releases the program never saw go down. The user's keys come from the server's own keyboard
// device, as a physical keyboard's do; the program types through XTest's.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/process/desktop_fixture.hpp"

namespace {

using namespace apptest;
using Keyboard = x11test::FakeInput::Keyboard;

// A key held on the user's keyboard for a scope.
struct Held {
    Held(x11test::FakeInput& k, const char* name) : keys(k), key(name) { keys.down(key); }
    ~Held() { keys.up(key); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    x11test::FakeInput& keys;
    const char* key;
};

// Whether another client holds a passive grab of Super_R: the program's listener does once it runs.
bool super_r_grabbed() {
    static bool refused = false;
    ::Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    refused = false;
    const auto previous = XSetErrorHandler(+[](::Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess) refused = true;
        return 0;
    });
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym("Super_R"));
    XGrabKey(display, code, AnyModifier, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (!refused) XUngrabKey(display, code, AnyModifier, DefaultRootWindow(display));
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return refused;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class HeldKeysTest : public DesktopProcess {
  protected:
    // The window manager, another program's entry with the focus, the program in the background, a
    // tone at the microphone.
    void start(Manager m, const std::vector<KeyBinding>& bindings = {}) {
        ASSERT_NO_FATAL_FAILURE(start_manager(m, bindings));
        entry_ = typing_target();
        ASSERT_TRUE(entry_->wait_line([](const std::string& l) { return l == "ready"; }, kLimit));
        app_ = launch_desktop({"--start-minimized"});
        ASSERT_EQ(report(*app_, "index", "model"), Json("ready")) << output(*app_);
        player_ = std::make_unique<Child>("/usr/bin/paplay", std::vector<std::string>{make_tone().string()},
                                          std::map<std::string, std::string>{});
    }

    std::string typed() const {
        std::string text;
        for (const auto& l : entry_->lines())
            if (l.rfind("text ", 0) == 0) text = from_hex(l.substr(5));
        return text;
    }
    std::vector<Json> phases() const { return reports_of(*app_, "hud", "event:phase"); }
    std::size_t recordings() const {
        const auto all = phases();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), Json("recording")));
    }
    std::vector<Json> clips() const { return reports_of(*app_, "index", "event:clip"); }

    // Holds the trigger until the n-th recording hears the tone, and `more` of it; `during` runs while
    // it is still held.
    void dictate(x11test::FakeInput& keys, std::size_t n, std::chrono::milliseconds more,
                 const std::function<void()>& during = {}) {
        const Held trigger(keys, "Super_R");
        ASSERT_TRUE(testsupport::wait_until([&] { return recordings() >= n; }, kLimit)) << output(*app_);
        ASSERT_TRUE(nth_report(*app_, "hud", "heard", n)) << output(*app_);
        std::this_thread::sleep_for(more);
        if (during) during();
    }

    // Waits until the entry holds `text`; false with what it holds when it does not come.
    ::testing::AssertionResult entry_shows(const std::string& text) {
        if (testsupport::wait_until([&] { return typed() == text; }, kLimit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the entry holds \"" << typed() << "\", not \"" << text << "\"\n"
               << output(*app_);
    }

    std::unique_ptr<Child> entry_, app_, player_;
};

// Released, pressed again 0.1 s later: the second recording is kept too, and both transcripts are typed
// whole, one after the other. Before, the first one's typing counted as a chord of the held trigger,
// which cancelled the second recording (no clip, nothing typed).
TEST_F(HeldKeysTest, ANewHoldRightAfterAReleaseIsKept) {
    ASSERT_NO_FATAL_FAILURE(start(Manager::Xfwm4));
    x11test::FakeInput hands(Keyboard::Hands);
    ASSERT_TRUE(hands.ok());
    ASSERT_NO_FATAL_FAILURE(dictate(hands, 1, 1s));
    std::this_thread::sleep_for(100ms);
    ASSERT_NO_FATAL_FAILURE(dictate(hands, 2, 1500ms));
    const std::string twice = std::string(kTranscript) + kTranscript;
    EXPECT_TRUE(entry_shows(twice));
    ASSERT_TRUE(testsupport::wait_until([&] { return clips().size() == 2; }, kLimit)) << output(*app_);
    for (const Json& clip : clips()) {
        EXPECT_EQ(clip["text"], kTranscript);
        EXPECT_EQ(clip["app"], "Typing_target");
    }
    EXPECT_EQ(stored_clips().size(), 2u) << stored_clips().dump();
    EXPECT_EQ(phases(), (std::vector<Json>{"recording", "transcribing", "recording", "transcribing"}));
    EXPECT_TRUE(journals().empty());
}

// Shift or Ctrl pressed while the trigger is held and kept down after its release, so that the
// transcript is typed while it is held: the entry receives exactly the transcript, and none of openbox's
// bindings for those letters runs. Afterwards a key the user types still carries their modifier.
TEST_F(HeldKeysTest, ShiftAndCtrlHeldWhileTypingChangeNothing) {
    const fs::path ran = root_ / "shortcuts-ran.txt";
    std::vector<KeyBinding> bindings;
    for (const char* key : {"S-h", "S-a", "S-4", "C-a", "C-e", "C-s", "W-e", "W-a"})
        bindings.push_back({key, std::string("/bin/sh -c 'echo ") + key + " >>" + ran.string() + "'"});
    ASSERT_NO_FATAL_FAILURE(start(Manager::Openbox, bindings));
    x11test::FakeInput hands(Keyboard::Hands);
    ASSERT_TRUE(hands.ok());
    std::string expected;
    std::size_t n = 0;
    for (const char* modifier : {"Shift_L", "Control_R"}) {
        SCOPED_TRACE(modifier);
        ++n;
        std::unique_ptr<Held> held;
        ASSERT_NO_FATAL_FAILURE(
            dictate(hands, n, 1s, [&] { held = std::make_unique<Held>(hands, modifier); }));
        expected += kTranscript;
        EXPECT_TRUE(entry_shows(expected));
        held.reset();
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return clips().size() == 2; }, kLimit)) << output(*app_);
    EXPECT_FALSE(fs::exists(ran)) << "shortcuts ran: " << read_bytes(ran);
}

// Stop clicked with the mouse while the trigger is still held: what was heard is kept and transcribed,
// and the transcript is typed only once the trigger is let go of (typed while Super is held, its letters
// would be the desktop's shortcuts: openbox's Super+E and Super+A here). Under xfwm4 this click once
// kept an empty clip.
class StopWhileHeldTest : public HeldKeysTest, public ::testing::WithParamInterface<Manager> {};

TEST_P(StopWhileHeldTest, KeepsTheSpeechAndTypesAfterTheRelease) {
    const fs::path ran = root_ / "shortcuts-ran.txt";
    std::vector<KeyBinding> bindings;
    for (const char* key : {"W-e", "W-a", "W-s", "W-t"})
        bindings.push_back({key, std::string("/bin/sh -c 'echo ") + key + " >>" + ran.string() + "'"});
    ASSERT_NO_FATAL_FAILURE(start(GetParam(), bindings));
    x11test::FakeInput hands(Keyboard::Hands);
    ASSERT_TRUE(hands.ok());
    ASSERT_NO_FATAL_FAILURE(dictate(hands, 1, 1900ms, [&] {
        const auto layout = nth_report(*app_, "hud", "layout", 1);
        const auto hud = x_.wait_for(
            "hud", [](const auto& f) { return f.viewable; }, kLimit, app_->pid());
        ASSERT_TRUE(hud && layout) << output(*app_);
        const Json& stop = (*layout)["stop"];
        x_.pointer_move(hud->x + stop["x"].get<int>() + stop["width"].get<int>() / 2,
                        hud->y + stop["y"].get<int>() + stop["height"].get<int>() / 2);
        x_.button(1, true);
        x_.button(1, false);
        // Stored before the pause after which typing would begin.
        ASSERT_TRUE(testsupport::wait_until([&] { return stored_clips().size() == 1; }, kLimit))
            << output(*app_);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(typed(), "") << "nothing typed while Super is held";
        EXPECT_TRUE(clips().empty()) << "the clip event follows the typing";
    }));
    EXPECT_TRUE(entry_shows(kTranscript));
    // The clip event follows the last typed key, not the text's arrival in the entry.
    ASSERT_TRUE(testsupport::wait_until([&] { return clips().size() == 1; }, kLimit)) << output(*app_);
    const Json clip = clips().front();
    EXPECT_EQ(clip["text"], kTranscript);
    EXPECT_EQ(clip["hasAudio"], true);
    EXPECT_NE(clip["dur"], "0:00");
    EXPECT_EQ(stored_clips().size(), 1u) << stored_clips().dump();
    EXPECT_FALSE(fs::exists(ran)) << "shortcuts ran: " << read_bytes(ran);
}

INSTANTIATE_TEST_SUITE_P(Managers, StopWhileHeldTest, ::testing::Values(Manager::Xfwm4, Manager::Openbox),
                         manager_test_name);

// Releases the program never saw go down: Shift held since before the program started and let go of
// afterwards, and a key-up of XTest's with no key-down before it. The next plain hold of the trigger
// dictates. Before, the trigger started nothing until some other key was pressed.
TEST_F(HeldKeysTest, StrayReleasesLeaveTheTriggerWorking) {
    ASSERT_NO_FATAL_FAILURE(start_manager(Manager::Xfwm4));
    x11test::FakeInput hands(Keyboard::Hands);
    ASSERT_TRUE(hands.ok());
    auto shift = std::make_unique<Held>(hands, "Shift_L");
    entry_ = typing_target();
    ASSERT_TRUE(entry_->wait_line([](const std::string& l) { return l == "ready"; }, kLimit));
    app_ = launch_desktop({"--start-minimized"});
    ASSERT_EQ(report(*app_, "index", "model"), Json("ready")) << output(*app_);
    ASSERT_TRUE(testsupport::wait_until(super_r_grabbed, kLimit)) << "the listener runs\n" << output(*app_);
    player_ = std::make_unique<Child>("/usr/bin/paplay", std::vector<std::string>{make_tone().string()},
                                      std::map<std::string, std::string>{});
    shift.reset();
    x11test::FakeInput synthetic;
    ASSERT_TRUE(synthetic.ok());
    synthetic.up("Shift_R");
    ASSERT_NO_FATAL_FAILURE(dictate(hands, 1, 1s));
    EXPECT_TRUE(entry_shows(kTranscript));
    ASSERT_NO_FATAL_FAILURE(dictate(hands, 2, 1s));
    EXPECT_TRUE(entry_shows(std::string(kTranscript) + kTranscript));
}

}  // namespace
