// The program on a real desktop: window managers (xfwm4 with and without its compositor, openbox),
// xfce4-panel's status tray, the product's pages, another program's entry with the focus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "app/process/desktop_fixture.hpp"

namespace {

using namespace apptest;

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ChordTest : public DesktopProcess {
  protected:
    // Right Super held, a letter pressed and released, the tone heard a while longer, let go: a shortcut,
    // no dictation. Then a plain hold, which dictates into the window that has the focus by then.
    // `typed` is the output of the program whose window that is.
    void chord_then_dictate(Child& app, const std::function<std::vector<std::string>()>& typed,
                            const std::function<bool()>& shortcut_done) {
        play_tone();
        ASSERT_NO_FATAL_FAILURE(take_keyboard());
        x11test::FakeInput& keys = *keys_;
        const auto phases = [&] { return reports_of(app, "hud", "event:phase"); };
        const auto count = [](const std::vector<Json>& values, const char* value) {
            return static_cast<std::size_t>(std::count(values.begin(), values.end(), Json(value)));
        };
        {
            const HeldKey held(keys);
            ASSERT_EQ(nth_report(app, "hud", "event:phase", 1), Json("recording")) << output(app);
            ASSERT_TRUE(x_.wait_for(
                "hud", [](const auto& f) { return f.viewable; }, kLimit, app.pid()));
            ASSERT_TRUE(nth_report(app, "hud", "heard", 1)) << output(app);
            keys.tap("e");
            ASSERT_TRUE(testsupport::wait_until(shortcut_done, kLimit));
            EXPECT_TRUE(x_.wait_for(
                "hud", [](const auto& f) { return !f.viewable; }, kLimit, app.pid()))
                << "the HUD went as after Cancel, while the key is still held";
            std::this_thread::sleep_for(1s);  // speaking on
        }
        {
            const HeldKey held(keys);
            ASSERT_TRUE(testsupport::wait_until([&] { return count(phases(), "recording") == 2; }, kLimit))
                << output(app);
            ASSERT_TRUE(nth_report(app, "hud", "heard", 2)) << output(app);
            std::this_thread::sleep_for(1s);
        }
        // Every transcription has ended in its clip, the plain hold's last.
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                const auto now = phases();
                return !now.empty() && now.back() == Json("transcribing") &&
                       reports_of(app, "index", "event:clip").size() == count(now, "transcribing");
            },
            kLimit))
            << output(app);
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return last_text(typed()).find(kTranscript) != std::string::npos; }, kLimit))
            << "the plain hold typed into the focused window\n"
            << output(app);
        EXPECT_EQ(occurrences(last_text(typed()), kTranscript), 1u) << "typed once: " << last_text(typed());
        const auto clips = reports_of(app, "index", "event:clip");
        ASSERT_FALSE(clips.empty());
        EXPECT_EQ(clips.size(), 1u) << "only the plain hold made a clip: " << Json(clips).dump();
        EXPECT_EQ(clips.back()["text"], kTranscript);
        EXPECT_EQ(stored_clips().size(), 1u) << stored_clips().dump();
        EXPECT_EQ(phases(), (std::vector<Json>{"recording", "recording", "transcribing"}))
            << "the chord's recording was never transcribed";
        EXPECT_TRUE(journals().empty());
    }
};

// openbox runs its Super+E shortcut, which opens a window that takes the focus. Before, the transcript
// of the hold went into that window, which the user never chose.
TEST_F(ChordTest, ASuperShortcutUnderOpenboxIsNoDictation) {
    const fs::path opened = root_ / "shortcut-window.txt";
    ASSERT_NO_FATAL_FAILURE(
        start_manager(Manager::Openbox, "/bin/sh -c 'exec " TYPING_TARGET " >" + opened.string() + " 2>&1'"));
    ASSERT_NO_FATAL_FAILURE(start_typing_target());
    ASSERT_NO_FATAL_FAILURE(start_program({.program = VELNOR_DESKTOP_APP}));
    const auto& entry = entry_;
    const auto& app = app_;

    ASSERT_NO_FATAL_FAILURE(chord_then_dictate(
        *app, [&] { return lines_of(opened); },
        [&] {
            const auto lines = lines_of(opened);
            return std::find(lines.begin(), lines.end(), "ready") != lines.end();
        }));
    EXPECT_EQ(last_text(entry->lines()), "") << "nothing went to the entry the user had left either";
    EXPECT_EQ((*nth_report(*app, "index", "event:clip", 1))["app"], "Typing_target");
}

// xfwm4 binds nothing to Super+E: the letter reaches the focused entry as the user typed it, and the
// program types nothing of the chord's hold.
TEST_F(ChordTest, ASuperChordUnderXfwm4IsNoDictation) {
    ASSERT_NO_FATAL_FAILURE(start_manager(Manager::Xfwm4));
    ASSERT_NO_FATAL_FAILURE(start_typing_target());
    ASSERT_NO_FATAL_FAILURE(start_program({.program = VELNOR_DESKTOP_APP}));
    const auto& entry = entry_;
    const auto& app = app_;
    ASSERT_NO_FATAL_FAILURE(chord_then_dictate(
        *app, [&] { return entry->lines(); },
        [&] { return !reports_of(*app, "hud", "event:dismiss").empty(); }));
}

class HudTest : public DesktopProcess, public ::testing::WithParamInterface<Manager> {
  protected:
    static bool near(unsigned long pixel, unsigned long rgb) {
        for (int shift : {0, 8, 16}) {
            if (std::abs(static_cast<int>((pixel >> shift) & 0xFF) -
                         static_cast<int>((rgb >> shift) & 0xFF)) > 10)
                return false;
        }
        return true;
    }

    void click(const testsupport::XWindowFacts& hud, const Json& box) {
        x_.pointer_move(hud.x + box["x"].get<int>() + box["width"].get<int>() / 2,
                        hud.y + box["y"].get<int>() + box["height"].get<int>() / 2);
        x_.button(1, true);
        x_.button(1, false);
    }
};

// In toggle mode, with another program's entry focused: the HUD shows without taking the keyboard, also
// after a click on its Cancel (which once gave it a user time, and every later HUD the focus); a click on
// Stop leaves the focus where it was, so the transcript lands in the entry. The HUD has no taskbar or
// pager entry, and only its rounded panel covers the desktop: clicks beside it reach what lies below, and
// without a compositor its transparent margins are not drawn black.
TEST_P(HudTest, StaysOffKeyboardAndTaskbar) {
    constexpr unsigned long kDesktop = 0x3a6ea5;
    ASSERT_NO_FATAL_FAILURE(start_manager(GetParam()));
    testsupport::DesktopBackdrop backdrop(kDesktop);
    ASSERT_TRUE(backdrop.shown(kLimit)) << manager_output();
    ASSERT_NO_FATAL_FAILURE(set_toggle_mode());
    ASSERT_NO_FATAL_FAILURE(start_typing_target());
    const auto target = x_.wait_for(
        "typing-target", [](const auto& f) { return f.viewable; }, kLimit, entry_->pid());
    ASSERT_TRUE(target);
    ASSERT_TRUE(testsupport::wait_until([&] { return x_.focus_within(target->id); }, kLimit));
    ASSERT_NO_FATAL_FAILURE(start_program({.program = VELNOR_DESKTOP_APP}));
    play_tone();
    ASSERT_NO_FATAL_FAILURE(take_keyboard());
    const auto& app = app_;
    x11test::FakeInput& keys = *keys_;

    const auto shown = [&](std::size_t n) {
        keys.tap("Super_R");
        EXPECT_EQ(nth_report(*app, "hud", "event:phase", n), Json("recording")) << output(*app);
        const auto layout = nth_report(*app, "hud", "layout", n);
        EXPECT_TRUE(nth_report(*app, "hud", "heard", n));
        const auto hud = x_.wait_for(
            "hud", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
        return std::make_pair(hud, layout.value_or(Json()));
    };

    // The first HUD.
    auto [hud, layout] = shown(1);
    ASSERT_TRUE(hud && layout.is_object()) << output(*app);
    EXPECT_TRUE(x_.focus_within(target->id)) << "the entry keeps the keyboard";
    EXPECT_NE(x_.active_window(), hud->id);
    EXPECT_EQ(hud->accepts_input, false);
    for (const char* state : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        EXPECT_NE(std::find(hud->net_state.begin(), hud->net_state.end(), state), hud->net_state.end())
            << state << " as the window manager has it";
    }
    EXPECT_EQ(hud->net_type, std::vector<std::string>{"_NET_WM_WINDOW_TYPE_NOTIFICATION"});

    const Json& panel = layout["panel"];
    const std::array<int, 4> panel_box{panel["x"].get<int>(), panel["y"].get<int>(),
                                       panel["width"].get<int>(), panel["height"].get<int>()};
    EXPECT_EQ(x_.input_extents(hud->id), panel_box);
    const int beside_x = hud->x + panel_box[0] / 2, beside_y = hud->y + panel_box[1] / 2;
    x_.pointer_move(beside_x, beside_y);
    x_.button(1, true);
    x_.button(1, false);
    EXPECT_TRUE(backdrop.clicked_at(beside_x, beside_y, 10s))
        << "a click beside the panel reaches the desktop";
    const auto pixels = x_.screen_pixels(hud->x, hud->y, hud->width, hud->height);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(hud->width * hud->height));
    const auto at = [&](int x, int y) { return pixels[static_cast<std::size_t>(y * hud->width + x)]; };
    const std::pair<int, int> margins[] = {{4, 4},
                                           {hud->width - 5, 4},
                                           {4, hud->height - 5},
                                           {hud->width - 5, hud->height - 5},
                                           {hud->width / 2, 8}};
    for (const auto& [x, y] : margins) {
        EXPECT_TRUE(near(at(x, y), kDesktop))
            << "the desktop shows at " << x << "," << y << " of the HUD: " << std::hex << at(x, y);
    }
    EXPECT_FALSE(near(at(panel_box[0] + panel_box[2] / 2, panel_box[1] + panel_box[3] / 2), kDesktop))
        << "the panel itself shows";
    // Below the panel: its shadow where a compositor draws the window's transparency, else the desktop.
    const unsigned long below = at(panel_box[0] + panel_box[2] / 2, panel_box[1] + panel_box[3] + 6);
    if (x_.compositing()) {
        EXPECT_FALSE(near(below, kDesktop)) << "the panel casts its shadow: " << std::hex << below;
        // The shadow fades out inside the window: its last rows show the desktop, no band cut off at its
        // edge.
        for (int y : {hud->height - 1, hud->height - 3}) {
            const unsigned long edge = at(panel_box[0] + panel_box[2] / 2, y);
            EXPECT_TRUE(near(edge, kDesktop)) << "row " << y << " of the HUD: " << std::hex << edge;
        }
    } else {
        EXPECT_TRUE(near(below, kDesktop)) << std::hex << below;
        EXPECT_TRUE(near(at(panel_box[0], panel_box[1]), kDesktop)) << "the panel's corners are rounded off";
    }
    const fs::path shots = fs::path(VELNOR_FIXTURE_DIR).parent_path() / "screenshots";
    fs::create_directories(shots);
    const std::string shot = "hud-" + std::string(names_of(GetParam()).test) + ".png";
    EXPECT_EQ(x11test::run({"import", "-window", "root", "-crop",
                            std::to_string(hud->width + 40) + "x" + std::to_string(hud->height + 40) + "+" +
                                std::to_string(hud->x - 20) + "+" + std::to_string(hud->y - 20),
                            (shots / shot).string()}),
              0);

    click(*hud, layout["cancel"]);
    ASSERT_TRUE(nth_report(*app, "hud", "event:dismiss", 1)) << output(*app);
    ASSERT_TRUE(x_.wait_for(
        "hud", [](const auto& f) { return !f.viewable; }, kLimit, app->pid()));
    EXPECT_TRUE(x_.focus_within(target->id));

    // The next HUD after that click.
    std::tie(hud, layout) = shown(2);
    ASSERT_TRUE(hud && layout.is_object()) << output(*app);
    EXPECT_TRUE(x_.focus_within(target->id)) << "a HUD after a click on the HUD takes no focus either";
    EXPECT_NE(x_.active_window(), hud->id);
    std::this_thread::sleep_for(1s);  // speaking on
    click(*hud, layout["stop"]);
    EXPECT_TRUE(
        entry_->wait_line([](const std::string& l) { return l == typed_line(kTranscript); }, kLimit))
        << "Stop left the keyboard with the entry, where the transcript lands\n"
        << output(*app);
    EXPECT_TRUE(x_.focus_within(target->id));
    const auto clip = nth_report(*app, "index", "event:clip", 1);
    ASSERT_TRUE(clip);
    EXPECT_EQ((*clip)["app"], "Typing_target");
    EXPECT_EQ(stored_clips().size(), 1u) << "Cancel kept nothing";
}

INSTANTIATE_TEST_SUITE_P(Managers, HudTest,
                         ::testing::Values(Manager::Xfwm4Composited, Manager::Xfwm4, Manager::Openbox),
                         manager_test_name);

class DictateTest : public HudTest {
  protected:
    // Waits until the HUD has shown its n-th recording and hears the microphone.
    static void nth_recording(Child& app, std::size_t n) {
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                const auto phases = reports_of(app, "hud", "event:phase");
                return static_cast<std::size_t>(
                           std::count(phases.begin(), phases.end(), Json("recording"))) >= n;
            },
            kLimit))
            << output(app);
        ASSERT_TRUE(nth_report(app, "hud", "heard", n)) << output(app);
    }
    // Clicks the main view's Dictate button, as the user would, once the main window shows and stands
    // still (the window manager may still move it once it is mapped); the HUD's n-th recording is then
    // that button's.
    void click_dictate(Child& app, std::size_t n) {
        ASSERT_TRUE(
            testsupport::wait_until([&] { return !reports_of(app, "index", "dictate").empty(); }, kLimit))
            << output(app);
        const auto main = settled_main(app, std::nullopt);
        ASSERT_TRUE(main) << output(app);
        click(*main, reports_of(app, "index", "dictate").back());
        ASSERT_NO_FATAL_FAILURE(nth_recording(app, n));
    }
    // The keys the page has received, their releases spelled out.
    static std::string released_keys(const Child& app, const std::string& page) {
        std::string keys;
        for (const Json& key : reports_of(app, page, "keyup")) keys += key.get<std::string>();
        return keys;
    }
};

// A click on Dictate starts one recording and Stop ends it. Before, the click left the keyboard focus on
// the button, so the spaces of the transcript typed into the main window pressed it again: a new
// recording started by itself after every dictation.
TEST_P(DictateTest, TheButtonStartsOneRecordingThatStopEnds) {
    ASSERT_NO_FATAL_FAILURE(start_manager(GetParam()));
    ASSERT_NO_FATAL_FAILURE(start_program({.args = {}, .program = VELNOR_DESKTOP_ONBOARDED_APP}));
    play_tone();
    const auto& app = app_;
    ASSERT_NO_FATAL_FAILURE(click_dictate(*app, 1));
    const auto layout = nth_report(*app, "hud", "layout", 1);
    const auto hud = x_.wait_for(
        "hud", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    ASSERT_TRUE(layout && hud) << output(*app);
    std::this_thread::sleep_for(1s);  // speaking on
    click(*hud, (*layout)["stop"]);
    const auto clip = nth_report(*app, "index", "event:clip", 1);
    ASSERT_TRUE(clip) << output(*app);
    EXPECT_EQ((*clip)["text"], kTranscript);
    // The transcript goes where the focus is, the main window: once the page has all of it, every key
    // that could have pressed the button has been handled.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return released_keys(*app, "index").find(kTranscript) != std::string::npos; }, kLimit))
        << released_keys(*app, "index");
    EXPECT_EQ(reports_of(*app, "index", "dictate-click"), std::vector<Json>{1}) << "the mouse's click alone";
    ASSERT_TRUE(x_.wait_for(
        "hud", [](const auto& f) { return !f.viewable; }, kLimit, app->pid()));
    EXPECT_EQ(reports_of(*app, "hud", "event:phase"), (std::vector<Json>{"recording", "transcribing"}));
    EXPECT_EQ(stored_clips().size(), 1u) << stored_clips().dump();
    EXPECT_TRUE(journals().empty());
}

INSTANTIATE_TEST_SUITE_P(Managers, DictateTest, ::testing::Values(Manager::Openbox, Manager::Xfwm4),
                         manager_test_name);

class EscapeTest : public DictateTest {
  protected:
    // Escape while the HUD shows the program's n-th recording: the HUD goes, and the dictation leaves
    // nothing behind.
    void escape_cancels(Child& app, x11test::FakeInput& keys, std::size_t n) {
        keys.tap("Escape");
        ASSERT_TRUE(nth_report(app, "hud", "event:dismiss", n)) << output(app);
        ASSERT_TRUE(x_.wait_for(
            "hud", [](const auto& f) { return !f.viewable; }, kLimit, app.pid()));
        const auto phases = reports_of(app, "hud", "event:phase");
        EXPECT_EQ(std::count(phases.begin(), phases.end(), Json("transcribing")), 0);
        EXPECT_TRUE(reports_of(app, "index", "event:clip").empty());
        EXPECT_TRUE(stored_clips().empty()) << stored_clips().dump();
        EXPECT_TRUE(journals().empty());
    }
    // With nothing shown, Escape is the focused program's again. `received(key)` counts the presses of a
    // key that program got: one Escape more now, and none for the one that cancelled. A key pressed after
    // this Escape tells when it has arrived.
    static void escape_reaches_focused(x11test::FakeInput& keys,
                                       const std::function<std::size_t(const std::string&)>& received,
                                       const std::string& after, std::size_t before) {
        const std::size_t afters = received(after);
        keys.tap("Escape");
        keys.tap("Shift_L");
        ASSERT_TRUE(testsupport::wait_until([&] { return received(after) > afters; }, kLimit))
            << "the focused program gets the keys";
        EXPECT_EQ(received("Escape"), before + 1)
            << "only an Escape with no dictation shown reaches the focused program";
    }
};

// Escape cancels a dictation the HUD shows wherever the keyboard focus is, and is not also delivered:
// in hold mode while the trigger is held, in toggle mode, and for a recording started from the main
// view's Dictate button with the main window focused. Before, toggle mode and the button's recordings
// ignored it, and in hold mode the focused program received it.
TEST_P(EscapeTest, CancelsWhereverTheFocusIs) {
    ASSERT_NO_FATAL_FAILURE(start_manager(GetParam()));
    ASSERT_NO_FATAL_FAILURE(start_typing_target());
    play_tone();
    ASSERT_NO_FATAL_FAILURE(take_keyboard());
    const auto& entry = entry_;
    x11test::FakeInput& keys = *keys_;
    const auto entry_keys = [&](const std::string& key) {
        const auto lines = entry->lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "key " + key));
    };
    {
        SCOPED_TRACE("hold mode, the trigger held");
        auto app = launch_onboarded({"--start-minimized"});
        ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
        {
            const HeldKey held(keys);
            ASSERT_NO_FATAL_FAILURE(nth_recording(*app, 1));
            ASSERT_NO_FATAL_FAILURE(escape_cancels(*app, keys, 1));
        }
        ASSERT_NO_FATAL_FAILURE(escape_reaches_focused(keys, entry_keys, "Shift_L", 0));
    }
    ASSERT_NO_FATAL_FAILURE(set_toggle_mode());
    auto app = launch_onboarded({"--start-minimized"});
    ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
    {
        SCOPED_TRACE("toggle mode");
        keys.tap("Super_R");
        ASSERT_NO_FATAL_FAILURE(nth_recording(*app, 1));
        ASSERT_NO_FATAL_FAILURE(escape_cancels(*app, keys, 1));
        ASSERT_NO_FATAL_FAILURE(escape_reaches_focused(keys, entry_keys, "Shift_L", 1));
    }
    {
        SCOPED_TRACE("from the Dictate button");
        // A second launch shows the main window, with the focus.
        EXPECT_EQ(launch_onboarded()->wait_exit(kLimit), 0);
        ASSERT_NO_FATAL_FAILURE(click_dictate(*app, 2));
        ASSERT_NO_FATAL_FAILURE(escape_cancels(*app, keys, 2));
        const auto page_keys = [&](const std::string& key) {
            const auto released = reports_of(*app, "index", "keyup");
            return static_cast<std::size_t>(std::count(released.begin(), released.end(), Json(key)));
        };
        ASSERT_NO_FATAL_FAILURE(escape_reaches_focused(keys, page_keys, "Shift", 0));
    }
    EXPECT_EQ(entry_keys("Escape"), 2u) << "the entry got none while it was not focused";
}

INSTANTIATE_TEST_SUITE_P(Managers, EscapeTest, ::testing::Values(Manager::Xfwm4, Manager::Openbox),
                         manager_test_name);

class MainWindowTest : public DesktopProcess, public ::testing::WithParamInterface<Manager> {};

// Moved and resized by the user, closed (minimised: no status tray runs here) and brought back by a second
// launch: the main window is where and as big as it was. Before, the window manager placed it anew every time.
TEST_P(MainWindowTest, KeepsPlaceAndSize) {
    ASSERT_NO_FATAL_FAILURE(start_manager(GetParam()));
    auto app = launch_desktop();
    ASSERT_TRUE(report(*app, "index", "model")) << output(*app);
    // The onboarding sizes the window for itself and centres it first: once it stays put at that size.
    auto main = settled_main(*app);
    ASSERT_TRUE(main) << output(*app);
    const std::string id = std::to_string(main->id);
    ASSERT_EQ(x11test::run({"xdotool", "windowsize", id, "820", "560"}), 0);
    ASSERT_EQ(x11test::run({"xdotool", "windowmove", id, "173", "141"}), 0);
    main = x_.wait_for(
        "main",
        [&](const auto& f) {
            return f.width == 820 && f.height == 560 && std::abs(f.x - 173) < 40 && std::abs(f.y - 141) < 60;
        },
        kLimit, app->pid());
    ASSERT_TRUE(main) << "the window manager let the window be moved and resized";
    const auto before = *main;

    x_.send_close(main->id);
    ASSERT_TRUE(x_.wait_for(
        "main", [](const auto& f) { return !f.viewable; }, kLimit, app->pid()));
    auto second = launch_desktop();
    EXPECT_EQ(second->wait_exit(kLimit), 0);
    const auto again = x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    ASSERT_TRUE(again);
    EXPECT_TRUE(x_.wait_for(
        "main",
        [&](const auto& f) {
            return f.x == before.x && f.y == before.y && f.width == before.width && f.height == before.height;
        },
        kLimit, app->pid()))
        << "shown at " << again->x << "," << again->y << " " << again->width << "x" << again->height
        << ", hidden at " << before.x << "," << before.y << " " << before.width << "x" << before.height;
}

INSTANTIATE_TEST_SUITE_P(Managers, MainWindowTest, ::testing::Values(Manager::Xfwm4, Manager::Openbox),
                         manager_test_name);

// Relative luminance and contrast ratio as WCAG defines them.
double luminance(unsigned long rgb) {
    double sum = 0;
    const double weights[] = {0.0722, 0.7152, 0.2126};  // blue, green, red
    for (int i = 0; i < 3; ++i) {
        const double c = static_cast<double>((rgb >> (8 * i)) & 0xFF) / 255.0;
        sum += weights[i] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
}
double contrast(unsigned long a, unsigned long b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class TrayTest : public DesktopProcess {};

// The status-bar item in xfce4-panel's status tray, with a light and a dark GTK theme: the panel draws
// the icon in its own foreground colour, so that it stands out from the panel either way. Before, the
// black drop vanished on the dark panel.
TEST_F(TrayTest, TheIconContrastsWithLightAndDarkPanels) {
    ASSERT_NO_FATAL_FAILURE(start_manager(Manager::Xfwm4));
    constexpr int kPanelHeight = 32;
    for (const char* theme : {"Adwaita", "Adwaita:dark"}) {
        SCOPED_TRACE(theme);
        ASSERT_NO_FATAL_FAILURE(start_panel(theme));
        auto app = launch_desktop({"--start-minimized"});
        ASSERT_TRUE(report(*app, "index", "model")) << output(*app);
        // The panel's colour is what most of it shows; the icon is what differs from it.
        unsigned long background = 0, ink = 0;
        std::size_t icon_pixels = 0;
        const bool found = testsupport::wait_until(
            [&] {
                const auto strip = x_.screen_pixels(0, 0, 1920, kPanelHeight);
                std::map<unsigned long, std::size_t> counts;
                for (unsigned long p : strip) ++counts[p];
                background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                 return a.second < b.second;
                             })->first;
                icon_pixels = 0;
                double farthest = 1;
                for (unsigned long p : strip) {
                    const double c = contrast(p, background);
                    if (c < 1.5) continue;
                    ++icon_pixels;
                    if (c > farthest) farthest = c, ink = p;
                }
                return icon_pixels >= 60;
            },
            kLimit);
        const fs::path shots = fs::path(VELNOR_FIXTURE_DIR).parent_path() / "screenshots";
        fs::create_directories(shots);
        EXPECT_EQ(
            x11test::run(
                {"import", "-window", "root", "-crop", "400x" + std::to_string(kPanelHeight) + "+0+0",
                 (shots / (std::string(theme) == "Adwaita" ? "tray-light.png" : "tray-dark.png")).string()}),
            0);
        ASSERT_TRUE(found) << "no icon stands out from the panel (" << icon_pixels << " pixels)\n"
                           << output(*app);
        EXPECT_GE(contrast(ink, background), 4.5) << std::hex << "icon " << ink << " on panel " << background
                                                  << ": contrast " << contrast(ink, background);
        app.reset();
        stop_panel();
    }
}


// The drawn strip of a panel: its colour is what most of it shows, the icon what differs from it most.
struct PanelIcon {
    unsigned long background = 0, ink = 0;
    std::size_t pixels = 0;
};
PanelIcon icon_in(const std::vector<unsigned long>& strip) {
    PanelIcon found;
    std::map<unsigned long, std::size_t> counts;
    for (unsigned long p : strip) ++counts[p];
    found.background =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    double farthest = 1;
    for (unsigned long p : strip) {
        const double c = contrast(p, found.background);
        if (c < 1.5) continue;
        ++found.pixels;
        if (c > farthest) farthest = c, found.ink = p;
    }
    return found;
}

class PlasmaTrayTest : public DesktopProcess, public ::testing::WithParamInterface<Manager> {};

// Plasma's system tray, Breeze and Breeze Dark: the item's icon is drawn, in the panel's own text colour.
// Before, Plasma drew nothing for the GTK form of the symbolic icon, and a plain image of the drop was
// black on either panel.
TEST_P(PlasmaTrayTest, DrawsTheIconInThePanelsColour) {
    ASSERT_NO_FATAL_FAILURE(start_manager(GetParam()));
    auto app = launch_desktop({"--start-minimized"});
    ASSERT_TRUE(report(*app, "index", "model")) << output(*app);
    PanelIcon icon;
    const bool found = testsupport::wait_until(
        [&] {
            icon = icon_in(x_.screen_pixels(0, 1080 - kPlasmaPanel, 1920, kPlasmaPanel));
            return icon.pixels >= 60;
        },
        kLimit);
    const fs::path shots = fs::path(VELNOR_FIXTURE_DIR).parent_path() / "screenshots";
    fs::create_directories(shots);
    EXPECT_EQ(x11test::run({"import", "-window", "root", "-crop",
                            "400x" + std::to_string(kPlasmaPanel) + "+0+" + std::to_string(1080 - kPlasmaPanel),
                            (shots / ("tray-" + std::string(names_of(GetParam()).test) + ".png")).string()}),
              0);
    ASSERT_TRUE(found) << "no icon stands out from the panel (" << icon.pixels << " pixels)\n" << output(*app);
    EXPECT_GE(contrast(icon.ink, icon.background), 4.5)
        << std::hex << "icon " << icon.ink << " on panel " << icon.background << ": contrast "
        << contrast(icon.ink, icon.background);
}

INSTANTIATE_TEST_SUITE_P(Themes, PlasmaTrayTest, ::testing::Values(Manager::Plasma, Manager::PlasmaDark),
                         manager_test_name);

// The pages' accent, in which the window icons draw the drop.
constexpr unsigned long kAccent = 0xf2a65a;
bool near_colour(unsigned long pixel, unsigned long rgb, int tolerance) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((pixel >> shift) & 0xFF) - static_cast<int>((rgb >> shift) & 0xFF)) > tolerance)
            return false;
    }
    return true;
}

class PlacementTest : public DesktopProcess, public ::testing::WithParamInterface<Manager> {
  protected:
    // The drop on its tile, in every size desktops ask for.
    void expect_window_icon(const testsupport::XWindowFacts& window) {
        const auto icons = x_.icons(window.id);
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
            EXPECT_TRUE(icons.count({size, size})) << window.role << " has no " << size << " px icon";
        const auto it = icons.find({64, 64});
        if (it == icons.end()) return;
        const auto& pixels = it->second;
        EXPECT_EQ(pixels[0] >> 24, 0u) << "the tile's corner is rounded off";
        EXPECT_TRUE(near_colour(pixels[36 * 64 + 32], kAccent, 2)) << std::hex << pixels[36 * 64 + 32];
        EXPECT_TRUE(near_colour(pixels[32 * 64 + 4], 0x16171a, 2)) << std::hex << pixels[32 * 64 + 4];
    }
    // The window as the user sees it, frame included: x, y, width, height.
    std::array<int, 4> frame_of(const testsupport::XWindowFacts& f) {
        const auto e = x_.frame_extents(f.id).value_or(std::array<int, 4>{0, 0, 0, 0});
        return {f.x - e[0], f.y - e[2], f.width + e[0] + e[1], f.height + e[2] + e[3]};
    }
};

// On a fresh start: the onboarding's window, frame included, stands in the middle of the work area; every
// window carries the drop as its icon in the sizes desktops ask for, which Plasma's title bar and GNOME's
// top bar show; the HUD stands 44 pixels above the work area's bottom, above Plasma's 64-pixel panel.
// Before: GNOME placed the window itself (53 px above the centre on an empty desktop), xfwm4 and openbox
// centred its inner area (the frame off by (+5, +17) and (+1, +12)), no window had an icon, and the HUD
// overlapped the panel by 20 pixels.
TEST_P(PlacementTest, WindowsStandWhereTheDesktopLeavesRoom) {
    ASSERT_NO_FATAL_FAILURE(start_manager(GetParam()));
    const auto area = x_.work_area();
    ASSERT_TRUE(area);
    auto app = launch_desktop();
    ASSERT_TRUE(report(*app, "index", "model")) << output(*app);
    // The onboarding sizes the window for itself and centres it: once it stays put at that size.
    const auto main = settled_main(*app);
    ASSERT_TRUE(main && x_.frame_extents(main->id)) << output(*app);
    const auto frame = frame_of(*main);
    const int dx = frame[0] + frame[2] / 2 - ((*area)[0] + (*area)[2] / 2);
    const int dy = frame[1] + frame[3] / 2 - ((*area)[1] + (*area)[3] / 2);
    EXPECT_LE(std::abs(dx), 1) << "frame " << frame[0] << "," << frame[1] << " " << frame[2] << "x" << frame[3];
    EXPECT_LE(std::abs(dy), 1) << "frame " << frame[0] << "," << frame[1] << " " << frame[2] << "x" << frame[3];

    expect_window_icon(*main);
    // Where the desktop shows the window's icon in colour: Plasma in the title bar, GNOME in the dash of
    // its overview (its top bar shows the icon greyed).
    std::optional<std::array<int, 4>> shown_at;
    if (GetParam() == Manager::Plasma) shown_at = std::array<int, 4>{frame[0], frame[1], frame[2], main->y - frame[1]};
    if (GetParam() == Manager::Gnome) {
        ASSERT_TRUE(set_overview(true));
        shown_at = std::array<int, 4>{0, 1080 - 200, 1920, 200};
    }
    if (shown_at) {
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                const auto pixels = x_.screen_pixels((*shown_at)[0], (*shown_at)[1], (*shown_at)[2], (*shown_at)[3]);
                return std::count_if(pixels.begin(), pixels.end(),
                                     [](unsigned long p) { return near_colour(p, kAccent, 24); }) >= 12;
            },
            kLimit))
            << "the drop shows in the desktop's own bar";
    }
    if (GetParam() == Manager::Gnome) {
        ASSERT_TRUE(set_overview(false));
    }

    x11test::FakeInput keys;
    ASSERT_TRUE(keys.ok());
    {
        const HeldKey held(keys);
        ASSERT_EQ(nth_report(*app, "hud", "event:phase", 1), Json("recording")) << output(*app);
        const auto shown = x_.wait_for(
            "hud", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
        ASSERT_TRUE(shown);
        expect_window_icon(*shown);
        EXPECT_EQ(shown->y + shown->height, (*area)[1] + (*area)[3] - 44) << "44 px above the work area's bottom";
        EXPECT_EQ(shown->x + shown->width / 2, (*area)[0] + (*area)[2] / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, PlacementTest,
                         ::testing::Values(Manager::Xfwm4, Manager::Openbox, Manager::Plasma, Manager::Gnome),
                         manager_test_name);

class NoTrayTest : public DesktopProcess {
  protected:
    std::optional<int> main_state(Child& app) {
        const auto main = x_.find_by_role("main", app.pid());
        if (!main) return std::nullopt;
        return x_.wm_state(main->id);
    }
    bool item_registered() {
        Child query("/usr/bin/dbus-send",
                    {"--session", "--print-reply", "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                     "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierWatcher",
                     "string:RegisteredStatusNotifierItems"},
                    desktop_env_);
        return query.wait_line([](const std::string& l) { return l.find("com_velnor_app") != std::string::npos; },
                               5s)
            .has_value();
    }
    static constexpr int kIconic = 3, kNormal = 1;
};

// GNOME Shell without the AppIndicator extension draws no status-notifier item. Started by the login item,
// the main window comes up minimised, where the dash and the window switcher list it, rather than hidden
// with nothing on screen; closed, it is minimised again, and the application keeps running. Before, it
// was hidden and could only be ended by killing the process.
TEST_F(NoTrayTest, UnderGnomeTheMainWindowStaysReachable) {
    ASSERT_NO_FATAL_FAILURE(start_manager(Manager::Gnome));
    auto app = launch_desktop({"--start-minimized"});
    ASSERT_TRUE(report(*app, "index", "model")) << output(*app);
    EXPECT_FALSE(status_notifier_host());
    std::string states;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            const std::string now = std::to_string(main_state(*app).value_or(-1));
            if (states.empty() || states.substr(states.rfind(' ') + 1) != now) states += " " + now;
            return main_state(*app) == kIconic;
        },
        kLimit))
        << "states" << states << "\n"
        << output(*app);
    const auto main = x_.find_by_role("main", app->pid());
    x_.activate(main->id);
    ASSERT_TRUE(testsupport::wait_until([&] { return main_state(*app) == kNormal; }, kLimit));
    ASSERT_TRUE(x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid()));
    x_.send_close(main->id);
    EXPECT_TRUE(testsupport::wait_until([&] { return main_state(*app) == kIconic; }, kLimit))
        << "closed, it is minimised: state " << main_state(*app).value_or(-1);
    EXPECT_TRUE(app->running());
}

// The status tray goes away (xfce4-panel ends) while the main window is hidden in it: the window comes
// back minimised. While the tray is there, it stays hidden.
TEST_F(NoTrayTest, AHiddenMainWindowComesBackWhenTheTrayGoes) {
    ASSERT_NO_FATAL_FAILURE(start_manager(Manager::Xfwm4));
    ASSERT_NO_FATAL_FAILURE(start_panel("Adwaita"));
    auto app = launch_desktop({"--start-minimized"});
    ASSERT_TRUE(report(*app, "index", "model")) << output(*app);
    ASSERT_TRUE(testsupport::wait_until([&] { return status_notifier_host() && item_registered(); }, kLimit));
    const auto hidden = x_.find_by_role("main", app->pid());
    EXPECT_TRUE(!hidden || !hidden->viewable) << "hidden while the tray shows the item";
    EXPECT_NE(main_state(*app), kIconic);
    stop_panel();
    EXPECT_TRUE(testsupport::wait_until([&] { return main_state(*app) == kIconic; }, kLimit))
        << "state " << main_state(*app).value_or(-1) << "\n"
        << output(*app);
}

}  // namespace
