// The setup step's decisions, against the fake shell and fake services.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/startup.hpp"
#include "app/windows.hpp"
#include "deployment.hpp"
#include "platform/fake/audio_device/fake_audio.hpp"
#include "platform/fake/global_shortcuts/fake_global_shortcuts.hpp"
#include "platform/fake/shell/fake_shell.hpp"

namespace {

using app::StartupSettings;

// Each test gets its own AppState on a fresh fake audio host.
std::shared_ptr<app::AppState> new_state() {
    return app::make_state(platform::fake::FakeAudio::create()->host());
}

// Every service callback records a step name, so a test can read both which steps setup ran and in
// what order. The fake shell, the tray and the login-item state are all held here.
struct Harness {
    platform::fake::FakeShell shell;
    platform::fake::FakeTray tray;
    std::shared_ptr<app::AppState> state = new_state();
    app::Services services;
    std::vector<std::string> steps;
    std::vector<StartupSettings> reads;  // one per load; the last one repeats
    bool login_registered = false;
    std::optional<std::string> login_query_error;

    Harness() {
        // Every window in window_table is created before setup runs, so setup finds "main" among
        // them.
        for (const auto& w : app::window_table()) EXPECT_TRUE(shell.create_window(w));
        // Returns the front of reads and drops it only while more than one remains, so the last
        // read is returned again for later loads. With no reads it returns defaults.
        services.load_settings = [this] {
            steps.push_back("load_settings");
            StartupSettings s = reads.empty() ? StartupSettings{} : reads.front();
            if (reads.size() > 1) reads.erase(reads.begin());
            return s;
        };
        // The query returns login_query_error as a failure when one is set, and otherwise the
        // current registration. Enable and disable record a step and flip login_registered, so a
        // later query sees the change.
        services.login_item = app::LoginItem{[this]() -> velnor::Result<bool> {
                                                 if (login_query_error)
                                                     return velnor::Result<bool>::err(*login_query_error);
                                                 return login_registered;
                                             },
                                             [this] {
                                                 steps.push_back("login enable");
                                                 login_registered = true;
                                                 return velnor::Status{};
                                             },
                                             [this] {
                                                 steps.push_back("login disable");
                                                 login_registered = false;
                                                 return velnor::Status{};
                                             }};
        // Builds a callback for services that take the shell and the state and record only their
        // name.
        auto step = [this](const char* name) {
            return [this, name](platform::Shell&, app::AppState&) { steps.push_back(name); };
        };
        services.load_clips = step("load_clips");
        services.recover_partial = step("recover_partial");
        services.register_dictation_hotkey = [this](platform::Shell&, app::AppState&,
                                                    const std::string& combo) {
            steps.push_back("register " + combo);
        };
        services.register_assistant_hotkey = [this](platform::Shell&, app::AppState&,
                                                    const std::string& combo) {
            steps.push_back("register assistant " + combo);
        };
        services.start_modkey_listener_if_trusted = step("modkey_listener");
        services.start_update_check = step("update_check");
        services.send_launch_event = [this] { steps.push_back("launch_event"); };
        services.start_model_load = step("model_load");
        services.remove_cleanup_leftovers = step("cleanup_leftovers");
        services.start_cleanup_load = step("cleanup_load");
    }

    // By default the arguments are just the program path. The tray is passed, so setup builds a
    // status-bar item.
    void setup(std::vector<std::string> args = {"/usr/bin/velnor"}) {
        app::setup(shell, state, services, args, &tray);
    }
};

// With default settings, setup loads the settings twice, first and last. It enables the login
// item, and for the blank dictation hotkey it starts the modifier-key listener instead of
// registering a combo. It skips cleanup_load because cleanup is off in the final read.
TEST(Setup, FreshInstallRunsEveryStepInOrder) {
    Harness h;
    h.setup();
    EXPECT_EQ(h.steps,
              (std::vector<std::string>{"load_settings", "login enable", "load_clips", "recover_partial",
                                        "modkey_listener", "update_check", "launch_event", "model_load",
                                        "cleanup_leftovers", "load_settings"}));
    const auto main = h.shell.window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->visible);
    EXPECT_EQ(main->config.size.width, 940);
    const auto requests = h.shell.requests();
    const auto created = std::find(requests.begin(), requests.end(), "create main");
    ASSERT_NE(created, requests.end());
    // After "create main" the shell must see exactly centre, show, unminimise and focus, in that
    // order.
    EXPECT_EQ(std::vector<std::string>(created + 1, requests.end()),
              (std::vector<std::string>{"center main", "show main", "unminimize main", "focus main"}))
        << "centred before it first shows";
    EXPECT_TRUE(h.tray.item) << "the status-bar item is built";
    // The blank dictation hotkey enables the modifier key with the right-command bit.
    EXPECT_EQ(h.state->modkey.get(), (app::ModKey{1, app::kRightCommandBit}));
    EXPECT_FALSE(h.state->toggle_mode.load());
    EXPECT_TRUE(h.state->front_app.get() == std::nullopt);
    EXPECT_EQ(h.state->recording_seq.load(), 0u);
    EXPECT_FALSE(h.state->is_recording || h.state->key_held || h.state->modkey_running || h.state->importing);
}

// The window starts hidden only when the exact argument --start-minimized appears and
// start_minimized is not false. A stored true alone does not hide it, variants of the flag do not
// count, and argv[0] is scanned like any other argument.
TEST(Setup, StartsHiddenOnlyWhenAskedAndAllowed) {
    struct Case {
        std::optional<bool> start_minimized;
        std::vector<std::string> args;
        bool hidden;
    };
    const std::string prog = "/usr/bin/velnor";
    const Case cases[] = {
        {std::nullopt, {prog}, false},
        {std::nullopt, {prog, "--start-minimized"}, true},
        {true, {prog, "--start-minimized"}, true},
        {false, {prog, "--start-minimized"}, false},
        {true, {prog}, false},
        {std::nullopt, {prog, "--start-minimized=1"}, false},
        {std::nullopt, {prog, "--START-MINIMIZED"}, false},
        {std::nullopt, {"--start-minimized"}, true},  // the program path counts too
    };
    for (const auto& c : cases) {
        Harness h;
        StartupSettings s;
        s.start_minimized = c.start_minimized;
        h.reads = {s};
        h.setup(c.args);
        std::string trace = (c.start_minimized ? (*c.start_minimized ? "true" : "false") : "unset");
        for (const auto& a : c.args) trace += " " + a;
        EXPECT_EQ(app::starts_hidden(s, c.args), c.hidden) << trace;
        EXPECT_EQ(h.shell.window("main")->visible, !c.hidden) << trace;
        const auto r = h.shell.requests();
        // A hidden start must send no show request at all, not one that is undone later.
        EXPECT_EQ(std::count(r.begin(), r.end(), "show main"), c.hidden ? 0 : 1) << trace;
        EXPECT_TRUE(h.tray.item) << trace;
    }
}

// An unset or true run_on_startup enables a login item that is not registered, and false disables
// one that is. A failed query counts as not registered, so it leads to enabling but never to
// disabling. A refused settings file leaves the login item untouched.
TEST(Setup, LoginItemFollowsRunOnStartup) {
    struct Case {
        std::optional<bool> run_on_startup;
        bool registered;
        bool query_fails;
        std::vector<std::string> expected;
        bool refused = false;
    };
    const Case cases[] = {
        {std::nullopt, false, false, {"login enable"}},
        {true, false, false, {"login enable"}},
        {true, true, false, {}},
        {false, true, false, {"login disable"}},
        {false, false, false, {}},
        {std::nullopt, true, true, {"login enable"}},  // a failed query counts as not registered
        {false, true, true, {}},
        // A settings file that could not be read may say either: the login item stays as it is.
        {std::nullopt, false, false, {}, true},
        {std::nullopt, true, false, {}, true},
    };
    for (const auto& c : cases) {
        Harness h;
        StartupSettings s;
        s.run_on_startup = c.run_on_startup;
        s.refused = c.refused;
        h.reads = {s};
        h.login_registered = c.registered;
        if (c.query_fails) h.login_query_error = "no autostart directory";
        h.setup();
        std::vector<std::string> login;
        // Only steps starting with "login" are kept, so the expected lists ignore every other
        // step.
        for (const auto& step : h.steps) {
            if (step.rfind("login", 0) == 0) login.push_back(step);
        }
        EXPECT_EQ(login, c.expected) << (c.run_on_startup ? (*c.run_on_startup ? "true" : "false") : "unset")
                                     << " " << c.registered << " " << c.query_fails << " " << c.refused;
    }
}

// Blank text, and the right-command names once trimmed, are modifier-only triggers. They enable
// the modifier key and start the listener, and register nothing. Any other text is registered
// exactly as stored, untrimmed, which " F5 " shows.
TEST(Setup, DictationTriggerChoice) {
    struct Case {
        std::string stored;
        bool modifier_only;
        std::string registered;  // the combo handed to registration
    };
    const Case cases[] = {
        {"", true, ""},
        {"   ", true, ""},
        {"Right \u2318", true, ""},
        {"  Right Cmd  ", true, ""},
        {"right cmd", false, "right cmd"},
        {"\u2325 Space", false, "\u2325 Space"},
        {" F5 ", false, " F5 "},  // the stored text itself, untrimmed
    };
    for (const auto& c : cases) {
        Harness h;
        StartupSettings s;
        s.dictation_hotkey = c.stored;
        h.reads = {s};
        h.setup();
        EXPECT_EQ(app::is_modifier_only_trigger(app::effective_dictation_combo(c.stored)), c.modifier_only)
            << c.stored;
        EXPECT_EQ(h.state->modkey.get().enabled, c.modifier_only ? 1u : 0u) << c.stored;
        const bool listener = std::count(h.steps.begin(), h.steps.end(), "modkey_listener") == 1;
        EXPECT_EQ(listener, c.modifier_only) << c.stored;
        const bool registered = std::count(h.steps.begin(), h.steps.end(), "register " + c.registered) == 1;
        EXPECT_EQ(registered, !c.modifier_only) << c.stored;
    }
}

// toggle_mode comes from the first read. Whether cleanup_load runs depends only on the second
// read, so it runs when only the second has cleanup on and is skipped when only the first has.
TEST(Setup, ToggleModeCopiedAndCleanupDecidedBySecondRead) {
    Harness h;
    StartupSettings first;
    first.toggle_mode = true;
    first.cleanup_enabled = false;
    StartupSettings second = first;
    second.cleanup_enabled = true;
    h.reads = {first, second};
    h.setup();
    EXPECT_TRUE(h.state->toggle_mode.load());
    EXPECT_EQ(h.steps.back(), "cleanup_load");

    Harness off;
    StartupSettings on = first;
    on.cleanup_enabled = true;
    StartupSettings later = first;
    later.cleanup_enabled = false;
    off.reads = {on, later};
    off.setup();
    EXPECT_EQ(std::count(off.steps.begin(), off.steps.end(), "cleanup_load"), 0);
}

// Closed, the main window hides only while the desktop shows the status-bar item that brings it back;
// otherwise (no answer yet, no host, the host gone) it is minimised, where the taskbar or dash reaches it.
TEST(Setup, MainWindowSurvivesItsCloseRequest) {
    // The tray answers are delivered in order, and only the last one decides. Clicking "open" must
    // always bring the window back visible and not minimised, whichever way it was closed.
    struct Case {
        const char* what;
        std::vector<bool> answers;
        bool hidden;
    };
    const Case cases[] = {
        {"the desktop shows the item", {true}, true},
        {"the desktop has not answered yet", {}, false},
        {"no status-notifier host", {false}, false},
        {"the host came and went", {true, false}, false},
        {"the host came back", {false, true}, true},
    };
    for (const auto& c : cases) {
        Harness h;
        h.setup();
        // Each answer is passed to desktop_shows in turn before the close request.
        for (bool shown : c.answers) h.tray.desktop_shows(shown);
        h.shell.request_close("main");
        ASSERT_TRUE(h.shell.has_window("main")) << c.what;
        const auto closed = *h.shell.window("main");
        EXPECT_EQ(closed.visible, !c.hidden) << c.what;
        EXPECT_EQ(closed.minimized, !c.hidden) << c.what;
        h.tray.click("open");
        EXPECT_TRUE(h.shell.window("main")->visible) << c.what;
        EXPECT_FALSE(h.shell.window("main")->minimized) << c.what;
    }
}

// A main window out of sight while the item shows comes back minimised when the item goes: started
// hidden by the login item, or closed into the item.
TEST(Setup, AHiddenMainWindowComesBackMinimisedWhenTheItemGoes) {
    {
        Harness h;
        h.setup({"/usr/bin/velnor", "--start-minimized"});
        h.tray.desktop_shows(true);
        EXPECT_FALSE(h.shell.window("main")->visible) << "hidden while the item shows";
        // Once the item goes, a window hidden by --start-minimized is shown minimised, so it stays
        // reachable.
        h.tray.desktop_shows(false);
        EXPECT_TRUE(h.shell.window("main")->visible);
        EXPECT_TRUE(h.shell.window("main")->minimized);
    }
    {
        Harness h;
        h.setup();
        h.tray.desktop_shows(true);
        h.shell.request_close("main");
        ASSERT_FALSE(h.shell.window("main")->visible);
        h.tray.desktop_shows(false);
        EXPECT_TRUE(h.shell.window("main")->visible);
        EXPECT_TRUE(h.shell.window("main")->minimized);
    }
    {
        // Without any item to build, the answer is no from the start.
        Harness h;
        // With a null tray, no item is ever built. --start-minimized then leaves the window
        // visible and minimised instead of hidden.
        app::setup(h.shell, h.state, h.services, {"/usr/bin/velnor", "--start-minimized"}, nullptr);
        EXPECT_TRUE(h.shell.window("main")->visible);
        EXPECT_TRUE(h.shell.window("main")->minimized);
    }
}

// A fresh AppState has no clips and no combos, the default ModKey, and all five flags false. The
// speech engine starts in Loading, and the cleanup engine has no load running.
TEST(AppState, FreshRecord) {
    auto state = new_state();
    EXPECT_TRUE(state->clips.get().empty());
    EXPECT_FALSE(state->dictation_combo.get());
    EXPECT_FALSE(state->assistant_combo.get());
    EXPECT_EQ(state->modkey.get(), app::ModKey{});
    for (const std::atomic<bool>* flag : {&state->is_recording, &state->key_held, &state->toggle_mode,
                                          &state->modkey_running, &state->importing})
        EXPECT_FALSE(flag->load());
    EXPECT_EQ(state->speech_engine->state(), transcribe::ModelState::Loading);
    EXPECT_FALSE(state->cleanup_engine->load_in_progress());
}

TEST(AppState, LevelCellIsTheCaptureEnginesCell) {
    auto state = new_state();
    EXPECT_EQ(state->level_cell.load(), 0.0f);
    // What the capture side stores through the engine's reference is what the meter reads.
    state->audio_engine.lock()->level_cell().store(0.625f);
    EXPECT_EQ(state->level_cell.load(), 0.625f);
}

// Only the exact right-command names count, with outer spaces trimmed. A doubled inner space,
// lower case, another symbol, or the symbol alone are all refused.
TEST(ModifierOnlyTrigger, Names) {
    const std::pair<const char*, bool> cases[] = {
        {"Right \u2318", true},  {"  Right \u2318 ", true}, {"Right Cmd", true}, {"Right  \u2318", false},
        {"right \u2318", false}, {"Right \u2325", false},   {"\u2318", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(app::is_modifier_only_trigger(text), expected) << text;
}

}  // namespace

namespace {

// A parsed combo is registered and stored. nullopt, used for text that did not parse, falls back
// to alt+space. If the service refuses, the code writes one warning with combo_debug_text and the
// refusal, and dictation_combo stays empty.
TEST(DictationShortcut, RegisteredFallbackOrWarning) {
    using platform::HotkeyCombo;
    const HotkeyCombo ctrl_d{HotkeyCombo::control, 'D'};
    const HotkeyCombo alt_space{HotkeyCombo::alt, HotkeyCombo::space};
    {
        platform::fake::FakeGlobalShortcuts shortcuts([](const HotkeyCombo&, platform::ShortcutState) {});
        auto state = new_state();
        app::register_dictation_combo(shortcuts, *state, ctrl_d);
        EXPECT_EQ(shortcuts.registered(), std::vector<HotkeyCombo>{ctrl_d});
        EXPECT_EQ(state->dictation_combo.get(), ctrl_d);
        EXPECT_FALSE(state->assistant_combo.get());
    }
    {
        platform::fake::FakeGlobalShortcuts shortcuts([](const HotkeyCombo&, platform::ShortcutState) {});
        auto state = new_state();
        app::register_dictation_combo(shortcuts, *state, std::nullopt);  // "F5" and the like
        EXPECT_EQ(shortcuts.registered(), std::vector<HotkeyCombo>{alt_space});
        EXPECT_EQ(state->dictation_combo.get(), alt_space);
    }
    {
        platform::fake::FakeGlobalShortcuts shortcuts([](const HotkeyCombo&, platform::ShortcutState) {});
        shortcuts.fail_next_register("held by another client");
        auto state = new_state();
        testing::internal::CaptureStderr();
        app::register_dictation_combo(shortcuts, *state, ctrl_d);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: could not register dictation hotkey " +
                                                              platform::combo_debug_text(ctrl_d) +
                                                              ": held by another client\n");
        EXPECT_FALSE(state->dictation_combo.get());
    }
}

// The stored assistant combo (or its default) is registered at start only with the assistant switch on.
TEST(Setup, AssistantComboAtStartFollowsTheSwitch) {
    // An empty stored text is registered as the default combo string. Either way, a registration
    // step appears only when kAssistantEnabled is set.
    for (const std::string stored : {"", "\u2318 \u21e7 A"}) {
        Harness h;
        StartupSettings settings;
        settings.assistant_hotkey = stored;
        h.reads = {settings};
        h.setup();
        const std::string step = "register assistant " + (stored.empty() ? "\u2325 \u21e7 Space" : stored);
        const bool registered = std::find(h.steps.begin(), h.steps.end(), step) != h.steps.end();
        EXPECT_EQ(registered, velnor::deployment::kAssistantEnabled) << stored;
    }
}

TEST(AssistantShortcut, RegisteredOrWarning) {
    using platform::HotkeyCombo;
    // The bitwise or of two modifier flags yields an int. The cast narrows it to the std::uint8_t
    // that HotkeyCombo takes.
    const HotkeyCombo alt_shift_space{static_cast<std::uint8_t>(HotkeyCombo::alt | HotkeyCombo::shift),
                                      HotkeyCombo::space};
    const HotkeyCombo ctrl_d{HotkeyCombo::control, 'D'};
    struct Case {
        const char* what;
        std::string text;
        std::optional<HotkeyCombo> parsed;
        std::optional<HotkeyCombo> dictation;
        const char* refusal;  // of the shortcut service
        std::string warning;  // empty: registered
    };
    // A missing parse, modifier-only names included, gives "unsupported hotkey". A combo equal to
    // the dictation combo is refused before the service is asked, and a service refusal is passed
    // on in its own words. After any refusal, nothing is registered and assistant_combo stays
    // empty.
    const Case cases[] = {
        {"registered", "\u2325 \u21e7 Space", alt_shift_space, ctrl_d, nullptr, ""},
        {"unparsable", "F5", std::nullopt, std::nullopt, nullptr, "F5: unsupported hotkey"},
        {"modifier-only", "Right Cmd", std::nullopt, std::nullopt, nullptr, "Right Cmd: unsupported hotkey"},
        {"the dictation combo", "Ctrl D", ctrl_d, ctrl_d, nullptr,
         "Ctrl D: that combo is already the dictation hotkey"},
        {"refused", "\u2325 \u21e7 Space", alt_shift_space, std::nullopt, "held by another client",
         "\u2325 \u21e7 Space: held by another client"},
    };
    for (const Case& c : cases) {
        platform::fake::FakeGlobalShortcuts shortcuts([](const HotkeyCombo&, platform::ShortcutState) {});
        // fail_next_register makes only the next registration fail, with the given text as its
        // reason.
        if (c.refusal) shortcuts.fail_next_register(c.refusal);
        auto state = new_state();
        state->dictation_combo.set(c.dictation);
        testing::internal::CaptureStderr();
        app::register_assistant_combo(shortcuts, *state, c.text, c.parsed);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.warning.empty()) {
            EXPECT_EQ(log, "") << c.what;
            EXPECT_EQ(state->assistant_combo.get(), c.parsed) << c.what;
            EXPECT_EQ(shortcuts.registered(), std::vector<HotkeyCombo>{*c.parsed}) << c.what;
        } else {
            EXPECT_EQ(log, "warning: could not register assistant hotkey " + c.warning + "\n") << c.what;
            EXPECT_FALSE(state->assistant_combo.get()) << c.what;
            EXPECT_TRUE(shortcuts.registered().empty()) << c.what;
        }
    }
}

}  // namespace
