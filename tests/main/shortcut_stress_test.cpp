// The composed program on the real GTK shell and the real X11 global shortcuts: the registered
// combination is pressed again and again while the page command switches it. A press asks the main
// thread where the HUD goes while the main thread may be inside `set_hotkey`, waiting for the
// shortcut service; neither may wait for the other, and the grab the X server holds must end up
// being the combination that is stored.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings.hpp"
#include "app/startup.hpp"
#include "app/windows.hpp"
#include "dictation/hotkey.hpp"
#include "main/program.hpp"
#include "model/store.hpp"
#include "platform/fake/audio_device/fake_audio.hpp"
#include "platform/fake/clipboard/fake_clipboard.hpp"
#include "platform/fake/keyboard_tap/fake_keyboard_tap.hpp"
#include "platform/fake/keystrokes/fake_keystrokes.hpp"
#include "platform/fake/login_item/fake_login_item.hpp"
#include "platform/fake/permissions/fake_permissions.hpp"
#include "platform/fake/url_opener/fake_url_opener.hpp"
#include "platform/linux/global_shortcuts/x11_global_shortcuts.hpp"
#include "platform/linux/shell/gtk_shell.hpp"
#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/x11/x11_test_support.hpp"

// After the program's headers: Xlib's macros (Status, None) would rename their names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Combo {
    const char* text;  // as the pages send it
    std::vector<const char*> modifiers;
    const char* key;
    KeySym keysym;
    unsigned mask;
};

const Combo kCombos[] = {
    {"\u2325 Space", {"Alt_L"}, "space", XK_space, Mod1Mask},
    {"\u2303 \u21e7 D", {"Control_L", "Shift_L"}, "d", XK_d, ControlMask | ShiftMask},
    {"\u2325 \u21e7 K", {"Alt_L", "Shift_L"}, "k", XK_k, Mod1Mask | ShiftMask},
};

constexpr int kPresses = 300;
constexpr std::size_t kSwitches = 60;
// A call that waits on the other thread takes the shortcut service's 5 s time-out; an X round trip
// takes well under the bound, which ThreadSanitizer's slowdown (5 to 15 times) stretches.
#if defined(__SANITIZE_THREAD__)
constexpr auto kSlowest = 500ms;
#else
constexpr auto kSlowest = 100ms;
#endif

void press(x11test::FakeInput& keys, const Combo& combo) {
    for (const char* modifier : combo.modifiers) keys.down(modifier);
    keys.tap(combo.key);
    for (auto it = combo.modifiers.rbegin(); it != combo.modifiers.rend(); ++it) keys.up(*it);
}

int other_client_error = 0;

// Another client is refused the combination exactly when a grab on it is held already.
bool grab_held(const Combo& combo) {
    ::Display* other = XOpenDisplay(nullptr);
    if (!other) return false;
    const KeyCode code = XKeysymToKeycode(other, combo.keysym);
    other_client_error = 0;
    XErrorHandler previous = XSetErrorHandler([](::Display*, XErrorEvent* event) {
        other_client_error = event->error_code;
        return 0;
    });
    XGrabKey(other, code, combo.mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(previous);
    XCloseDisplay(other);  // lets go of a grab it was given
    return other_client_error == BadAccess;
}

TEST(ProgramShortcuts, SwitchingTheComboWhileItIsPressed) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    testsupport::TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "xdg-config").c_str(), 1);
    // No desktop settings service: GTK would start a session bus tied to this X server, whose end
    // at the close of the test stops the process.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);

    auto made = platform::gtk::make_shell({"com.velnor.test", "0.0.0", {}, {}});
    ASSERT_TRUE(made) << made.error();
    std::unique_ptr<platform::Shell> shell = std::move(*made);

    platform::fake::FakeKeystrokes keystrokes;
    platform::fake::FakeKeyboardSource keyboard;
    velnor::program::Platform p;
    // The capture and the microphone permission are doubles: the threads that meet here are the
    // shortcut service's, the main thread and the shell's.
    auto audio = platform::fake::FakeAudio::create();
    audio->set_input(platform::StreamConfig{16000, 1, platform::SampleFormat::F32});
    auto permissions = std::make_shared<platform::FakePermissions>();
    permissions->microphone = static_cast<int>(platform::MicAuthorization::Authorized);
    p.audio_host = [audio] { return audio->host(); };
    p.login_item = std::make_shared<platform::FakeLoginItem>();
    p.url_opener = std::make_shared<platform::FakeUrlOpener>();
    p.permissions = permissions;
    p.update_service = false;
    p.clipboard = std::make_shared<platform::fake::FakeClipboard>();
    p.keystrokes = keystrokes.opener();
    p.keyboard_tap = keyboard.factory();
    p.front_application = [] { return std::optional<std::string>("Text Editor"); };
    p.open_shortcuts = platform::open_x11_shortcut_service;
    const fs::path config = dir.path() / "config";
    auto services = std::make_unique<app::Services>();
    velnor::program::compose(*services, std::move(p), {config, std::nullopt});
    auto state = app::make_state(services->make_audio_host(), model::default_catalog());
    for (const auto& w : app::window_table()) ASSERT_TRUE(shell->create_window(w));
    platform::InvokeHandler invoke = services->make_invoke_handler(*shell, state);

    // As the settings page sends it, on the main thread.
    auto set_hotkey = [&](const Combo& combo) {
        std::optional<velnor::Result<nlohmann::ordered_json>> answer;
        platform::Reply reply([&answer](velnor::Result<nlohmann::ordered_json> r) { answer = std::move(r); });
        EXPECT_TRUE(invoke(platform::Invocation{"settings", "set_hotkey", {{"combo", combo.text}}}, reply));
        return answer;
    };
    auto first = set_hotkey(kCombos[0]);
    ASSERT_TRUE(first && *first) << (first ? first->error() : "no answer");

    std::atomic<std::size_t> registered{0};
    std::atomic<bool> pressing{true};
    std::thread presser([&] {
        x11test::FakeInput keys;
        for (int i = 0; i < kPresses && keys.ok(); ++i) {
            press(keys, kCombos[registered.load()]);
            std::this_thread::sleep_for(3ms);
        }
        pressing = false;
    });

    std::size_t calls = 0;
    std::size_t index = 0;
    auto slowest = Clock::duration::zero();
    std::vector<std::string> failures;
    const auto give_up = Clock::now() + 60s;
    auto next_switch = Clock::now();
    while ((pressing || calls < kSwitches) && Clock::now() < give_up) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (Clock::now() >= next_switch) {
            index = (index + 1) % std::size(kCombos);
            const auto began = Clock::now();
            auto answer = set_hotkey(kCombos[index]);
            const auto took = Clock::now() - began;
            ++calls;
            slowest = std::max(slowest, took);
            if (!answer || !*answer) failures.push_back(answer ? answer->error() : "no answer");
            registered = index;
            // A call stuck on another thread: the outcome is known, stop here.
            if (took > 1s) break;
            next_switch = Clock::now() + 10ms;
        }
        std::this_thread::sleep_for(1ms);
    }
    pressing = false;
    presser.join();

    EXPECT_GE(calls, kSwitches);
    EXPECT_LT(slowest, kSlowest) << "slowest set_hotkey: "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                                 << " ms in " << calls << " calls";
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();

    // The presses are handled one after the other behind the keys; wait until no recording has
    // begun for a while.
    auto settle = [&] {
        std::uint32_t seen = state->recording_seq.load();
        auto quiet_since = Clock::now();
        testsupport::pump_until(
            [&] {
                if (const std::uint32_t now = state->recording_seq.load(); now != seen) {
                    seen = now;
                    quiet_since = Clock::now();
                }
                return Clock::now() - quiet_since > 1s;
            },
            60s);
    };
    settle();
    EXPECT_GT(state->recording_seq.load(), 20u)
        << "the presses reached the dictation while the combo changed";

    // What is stored, what the state holds and what the X server grabs agree.
    const Combo& stored = kCombos[index];
    EXPECT_EQ(app::settings::load(config).dictationHotkey, stored.text);
    EXPECT_EQ(state->dictation_combo.get(), dictation::parse_hotkey(stored.text));
    testsupport::pump_until([&] { return false; }, 300ms);
    for (const Combo& combo : kCombos) {
        EXPECT_EQ(grab_held(combo), &combo == &stored) << combo.text;
    }

    // And the grab still reaches the dictation: a recording begins on the second press at the latest
    // (the first may only end one whose release went to another combination's grab).
    const std::uint32_t before = state->recording_seq.load();
    auto began = [&] { return state->recording_seq.load() != before; };
    {
        x11test::FakeInput keys;
        for (int i = 0; i < 2 && !began(); ++i) {
            press(keys, stored);
            testsupport::pump_until(began, 3s);
        }
    }
    EXPECT_TRUE(began());
    EXPECT_TRUE(testsupport::pump_until([&] { return !state->is_recording.load(); }, 10s));

    // The dismissal and worker threads of the last recordings reach the shell: let them end first.
    settle();
    invoke = {};
    services.reset();
    testsupport::pump_until([&] { return false; }, 100ms);
    state.reset();
    shell.reset();
}

}  // namespace
