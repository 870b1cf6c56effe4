// Global shortcuts on a real X server: grabs, press and release, conflicts with another client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fake/global_shortcuts/fake_global_shortcuts.hpp"
#include "platform/linux/global_shortcuts/x11_global_shortcuts.hpp"
#include "support/wait.hpp"
#include "support/x11/x11_test_support.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

// The two combinations used throughout; their text forms are Alt+Space and Control+Shift+D.
const HotkeyCombo alt_space{HotkeyCombo::alt, HotkeyCombo::space};
const HotkeyCombo ctrl_shift_d{HotkeyCombo::control | HotkeyCombo::shift, 'D'};

// Collects what a handler receives across threads: handler() appends under the mutex, take()
// empties the list and returns it, and count() reads its size.
struct Delivered {
    std::mutex mutex;
    std::vector<std::pair<HotkeyCombo, ShortcutState>> events;
    // The returned handler captures this, so it must not outlive its Delivered; the fixture
    // declares delivered before service, so the service is destroyed first.
    ShortcutHandler handler() {
        return [this](const HotkeyCombo& combo, ShortcutState state) {
            std::lock_guard lock(mutex);
            events.emplace_back(combo, state);
        };
    }
    std::vector<std::pair<HotkeyCombo, ShortcutState>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

using Events = std::vector<std::pair<HotkeyCombo, ShortcutState>>;

// An X error handler is a plain function pointer, so the capture-less lambdas below report through
// this global instead of a captured variable.
int other_client_error = 0;

TEST(ComboTextTest, TextAndDebugForms) {
    EXPECT_EQ(combo_text(alt_space), "Alt+Space");
    EXPECT_EQ(combo_text(ctrl_shift_d), "Control+Shift+D");
    EXPECT_EQ(combo_text({0, 'K'}), "K");
    // The debug form names the modifiers in upper case and appends combo_id; the ids are checked
    // as fixed values.
    EXPECT_EQ(combo_debug_text(alt_space), "HotkeyCombo { mods: ALT, key: Space, id: 288 }");
    EXPECT_EQ(combo_debug_text({HotkeyCombo::command | HotkeyCombo::shift, 'A'}),
              "HotkeyCombo { mods: SUPER | SHIFT, key: A, id: 3137 }");
    // A lower-case key and a modifier value of 0x10 each make a combo invalid.
    EXPECT_FALSE((HotkeyCombo{0, 'a'}).valid());
    EXPECT_FALSE((HotkeyCombo{0x10, 'A'}).valid());
    // Adding Shift must change the id, so ids tell combinations apart.
    EXPECT_NE(combo_id(alt_space), combo_id({HotkeyCombo::alt | HotkeyCombo::shift, HotkeyCombo::space}));
}

class X11GlobalShortcutsTest : public ::testing::Test {
  protected:
    // Each test opens the service on its own display with the recorder's handler; a failed ASSERT
    // in SetUp skips the test body.
    void SetUp() override {
        ASSERT_TRUE(own.ok());
        auto opened = open_x11_global_shortcuts(delivered.handler());
        ASSERT_TRUE(opened) << opened.error();
        service = std::move(opened.value());
    }
    x11test::OwnDisplay own;
    Delivered delivered;
    std::unique_ptr<GlobalShortcuts> service;
    // Declared last, so it is destroyed before the service; it presses and releases keys by keysym
    // name on the test display.
    x11test::FakeInput input;
};

TEST_F(X11GlobalShortcutsTest, PressAndReleaseReachTheHandlerUntilUnregistered) {
    // The recorder window receives the keys that no grab takes, which shows when a different or
    // unregistered combination reaches the focused window.
    x11test::KeyRecorderWindow window;
    ASSERT_TRUE(service->register_combo(alt_space));
    ASSERT_TRUE(service->register_combo(ctrl_shift_d));

    input.down("Alt_L");
    input.tap("space");
    input.up("Alt_L");
    // One press and release of Alt+Space gives exactly two events, Pressed then Released.
    ASSERT_TRUE(wait_until([&] { return delivered.count() >= 2; }));
    EXPECT_EQ(delivered.take(),
              (Events{{alt_space, ShortcutState::Pressed}, {alt_space, ShortcutState::Released}}));

    // NumLock and CapsLock do not stop a shortcut; released modifiers first still release it.
    input.tap("Num_Lock");
    input.tap("Caps_Lock");
    input.down("Control_L");
    input.down("Shift_R");
    // d is let go last, after both modifiers, and the Released event must still carry
    // ctrl_shift_d.
    input.down("d");
    input.up("Shift_R");
    input.up("Control_L");
    input.up("d");
    input.tap("Caps_Lock");
    input.tap("Num_Lock");
    ASSERT_TRUE(wait_until([&] { return delivered.count() >= 2; }));
    EXPECT_EQ(delivered.take(),
              (Events{{ctrl_shift_d, ShortcutState::Pressed}, {ctrl_shift_d, ShortcutState::Released}}));

    // Other modifiers make another combination: nothing is delivered and the window gets the key.
    input.down("Alt_L");
    input.down("Shift_L");
    input.tap("space");
    input.up("Shift_L");
    input.up("Alt_L");
    // The plain space tap gives the window a press to wait for; once a space has arrived, no event
    // for Alt+Shift+Space may have been delivered.
    input.tap("space");
    ASSERT_TRUE(window.wait_for_press("space"));
    EXPECT_EQ(delivered.count(), 0u);

    // A second unregister of the same combo fails with a message that names it.
    ASSERT_TRUE(service->unregister_combo(alt_space));
    auto again = service->unregister_combo(alt_space);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "the shortcut Alt+Space is not registered");
    input.down("Alt_L");
    input.tap("space");
    input.up("Alt_L");
    // Three spaces in the window: one from Alt+Shift+Space, one from the plain tap, and one from
    // Alt+Space, which is no longer grabbed.
    ASSERT_TRUE(wait_until([&] {
        int spaces = 0;
        for (const std::string& press : window.presses(0ms)) spaces += press == "space";
        return spaces >= 3;
    }));
    EXPECT_EQ(delivered.count(), 0u);
}

TEST_F(X11GlobalShortcutsTest, AutoRepeatRepeatsThePressWithoutReleases) {
    ASSERT_TRUE(service->register_combo(alt_space));
    input.down("Alt_L");
    input.down("space");
    std::this_thread::sleep_for(900ms);  // past the server's auto-repeat delay
    input.up("space");
    input.up("Alt_L");
    // Peeks without losing events: take() empties the list, and the copy is put back under the
    // lock so the final take() below sees them all. It waits until the last event is Released.
    ASSERT_TRUE(wait_until([&] {
        auto copy = delivered.take();
        std::lock_guard lock(delivered.mutex);
        delivered.events = copy;
        return !copy.empty() && copy.back().second == ShortcutState::Released;
    }));
    const Events events = delivered.take();
    ASSERT_GE(events.size(), 2u);
    // Every event but the last is Pressed: repeats add presses, and no Released comes until the
    // key goes up.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].second, ShortcutState::Pressed);
}

TEST_F(X11GlobalShortcutsTest, ACombinationHeldByAnotherClientIsRefused) {
    ::Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    // The other client holds only the NumLock variant: the whole registration fails and grabs nothing.
    const KeyCode space = XKeysymToKeycode(other, XK_space);
    // Mod1 with Mod2 is the NumLock variant of Alt+Space.
    XGrabKey(other, space, Mod1Mask | Mod2Mask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);

    // Because one lock variant cannot be grabbed, the registration fails and leaves nothing
    // registered, so unregister fails too.
    auto taken = service->register_combo(alt_space);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "the shortcut Alt+Space is already taken by another application");
    EXPECT_FALSE(service->unregister_combo(alt_space));

    XCloseDisplay(other);
    // With the other client gone, the same combo registers, and a second registration is refused
    // as a duplicate.
    ASSERT_TRUE(service->register_combo(alt_space));
    auto twice = service->register_combo(alt_space);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "the shortcut Alt+Space is already registered");

    // And the other way round: our grab keeps another client out.
    other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    other_client_error = 0;
    // Installed only around XSync, which makes the server's answer to XGrabKey arrive; the
    // previous handler is restored right after.
    XErrorHandler previous = XSetErrorHandler([](::Display*, XErrorEvent* event) {
        other_client_error = event->error_code;
        return 0;
    });
    XGrabKey(other, space, Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(previous);
    // BadAccess is the X error for a grab that another client already holds.
    EXPECT_EQ(other_client_error, BadAccess);
    XCloseDisplay(other);
}

// The handler may wait for a thread that is registering a combination: the program's press asks the
// main thread where its window goes while the main thread changes the shortcut.
TEST_F(X11GlobalShortcutsTest, HandlerMayWaitForARegistration) {
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        bool in_handler = false;
        bool registered = false;
    };
    // Shared with the handler, because the service runs the handler on its own thread and keeps a
    // copy of it.
    auto meeting = std::make_shared<Meeting>();
    auto opened = open_x11_global_shortcuts([meeting](const HotkeyCombo&, ShortcutState state) {
        if (state != ShortcutState::Pressed) return;
        std::unique_lock lock(meeting->mutex);
        meeting->in_handler = true;
        meeting->changed.notify_all();
        // The handler blocks on the service's thread until registered is set or 10 s pass, like a
        // press that waits on the main thread.
        meeting->changed.wait_for(lock, 10s, [&] { return meeting->registered; });
    });
    ASSERT_TRUE(opened) << opened.error();
    std::unique_ptr<GlobalShortcuts> waiting = std::move(opened.value());
    ASSERT_TRUE(waiting->register_combo(alt_space));

    input.down("Alt_L");
    input.tap("space");
    input.up("Alt_L");
    {
        std::unique_lock lock(meeting->mutex);
        // The calls below are made only once the handler is known to be inside and waiting.
        ASSERT_TRUE(meeting->changed.wait_for(lock, 10s, [&] { return meeting->in_handler; }));
    }
    // While the handler waits for it.
    const auto began = std::chrono::steady_clock::now();
    auto changed = waiting->unregister_combo(alt_space);
    auto added = waiting->register_combo(ctrl_shift_d);
    const auto took = std::chrono::steady_clock::now() - began;
    {
        std::lock_guard lock(meeting->mutex);
        meeting->registered = true;
    }
    meeting->changed.notify_all();
    EXPECT_TRUE(changed) << changed.error();
    EXPECT_TRUE(added) << added.error();
    // Both calls must finish well inside the handler's 10 s wait, which shows that the service
    // answers register and unregister while its handler is blocked.
    EXPECT_LT(took, 4s) << "answered by the service, not by its time-out";
}

// The program may let go of the service from its handler (its last owner is the handler's).
TEST_F(X11GlobalShortcutsTest, DroppedFromItsOwnHandler) {
    // The only owner of the service is shared with the handler, so holder->reset() in the handler
    // destroys the service from within its own callback.
    auto holder = std::make_shared<std::unique_ptr<GlobalShortcuts>>();
    std::atomic<bool> dropped{false};
    auto opened = open_x11_global_shortcuts([holder, &dropped](const HotkeyCombo&, ShortcutState) {
        holder->reset();
        dropped = true;
    });
    ASSERT_TRUE(opened) << opened.error();
    *holder = std::move(opened.value());
    ASSERT_TRUE((*holder)->register_combo(alt_space));
    input.down("Alt_L");
    input.tap("space");
    input.up("Alt_L");
    ASSERT_TRUE(wait_until([&] { return dropped.load(); }));
    // The grab went with it: another client may take the combination.
    ::Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    other_client_error = 0;
    XErrorHandler previous = XSetErrorHandler([](::Display*, XErrorEvent* event) {
        other_client_error = event->error_code;
        return 0;
    });
    XGrabKey(other, XKeysymToKeycode(other, XK_space), Mod1Mask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(previous);
    XCloseDisplay(other);
    // No X error means the other client's grab of Alt+Space succeeded, so the service released it.
    EXPECT_EQ(other_client_error, 0);
}

TEST_F(X11GlobalShortcutsTest, InvalidCombinationsAreRefused) {
    auto lower = service->register_combo({0, 'a'});
    ASSERT_FALSE(lower);
    // Only the start of the error text is fixed; rfind at position 0 checks that the text begins
    // with the phrase.
    EXPECT_EQ(lower.error().rfind("not a valid shortcut", 0), 0u);
}

// Escape taken: its presses reach the Escape handler and not the focused window, with the lock keys on,
// with Super held (the modifier-only trigger's hold) and while a combination's keys are held; given back,
// the window has it again. Another client's grab of Escape refuses the taking.
TEST(X11EscapeGrabTest, ATakenEscapeReachesOnlyItsHandler) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    Delivered delivered;
    std::atomic<int> escapes{0};
    // Opens the shortcut service together with an Escape handler, and both parts must be present.
    auto opened = open_x11_shortcut_service(delivered.handler(), [&] { ++escapes; });
    ASSERT_TRUE(opened) << opened.error();
    const ShortcutService service = std::move(opened.value());
    ASSERT_TRUE(service.shortcuts && service.escape);
    ASSERT_TRUE(service.shortcuts->register_combo(alt_space));
    x11test::FakeInput input;
    x11test::KeyRecorderWindow window;
    // Counts the Escape presses the window has seen, waiting up to wait for more.
    const auto window_escapes = [&](std::chrono::milliseconds wait) {
        const auto& presses = window.presses(wait);
        return std::count(presses.begin(), presses.end(), "Escape");
    };

    // Before take(), Escape must reach the focused window; this is the one Escape the window may
    // count later.
    input.tap("Escape");
    ASSERT_TRUE(window.wait_for_press("Escape")) << "not taken: the focused window's";
    ASSERT_TRUE(service.escape->take());
    ASSERT_TRUE(service.escape->take()) << "taking twice changes nothing";

    struct Case {
        const char* what;
        std::vector<const char*> before, after;  // keys pressed down before the Escape, let go after
        std::vector<const char*> taps;           // lock keys tapped before, and again after
    };
    // Each case sends one Escape with held keys or lock keys around it, and escapes must rise by
    // exactly one.
    const Case cases[] = {
        {"alone", {}, {}, {}},
        {"NumLock and CapsLock on", {}, {}, {"Num_Lock", "Caps_Lock"}},
        {"right Super held", {"Super_R"}, {"Super_R"}, {}},
        {"Alt+Space held", {"Alt_L", "space"}, {"space", "Alt_L"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = escapes.load();
        for (const char* key : c.taps) input.tap(key);
        for (const char* key : c.before) input.down(key);
        input.tap("Escape");
        for (const char* key : c.after) input.up(key);
        for (const char* key : c.taps) input.tap(key);
        EXPECT_TRUE(wait_until([&] { return escapes.load() == before + 1; })) << escapes.load();
    }
    // Key events reach the window in order, so once x arrives, any Escape sent earlier would have
    // arrived too.
    input.tap("x");
    ASSERT_TRUE(window.wait_for_press("x"));
    EXPECT_EQ(window_escapes(0ms), 1) << "no taken Escape reached the window";
    EXPECT_EQ(delivered.take(),
              (Events{{alt_space, ShortcutState::Pressed}, {alt_space, ShortcutState::Released}}))
        << "the held combination still counts";

    // Giving back twice is allowed. The next Escape goes to the window as its second, while the
    // handler count stays at the number of cases.
    service.escape->give_back();
    service.escape->give_back();
    input.tap("Escape");
    EXPECT_TRUE(wait_until([&] { return window_escapes(10ms) == 2; }));
    EXPECT_EQ(escapes.load(), static_cast<int>(std::size(cases)));

    ::Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    // Another client grabbing plain Escape makes take() fail; once that client closes its
    // connection, take() works again.
    XGrabKey(other, XKeysymToKeycode(other, XK_Escape), 0, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
    auto refused = service.escape->take();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Escape is taken by another application");
    XCloseDisplay(other);
    EXPECT_TRUE(service.escape->take()) << "free again";
}

TEST(X11GlobalShortcutsLifeTest, NoDisplayAndLostDisplay) {
    {
        // No X server can be opened at this display, so opening fails with the display name in the
        // message.
        testsupport::ScopedEnv display("DISPLAY", ":4093");
        auto opened = open_x11_global_shortcuts({});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "cannot open the X display \":4093\"");
    }
    x11test::PrivateXServer server;
    ASSERT_TRUE(server.started());
    std::unique_ptr<GlobalShortcuts> service;
    {
        testsupport::ScopedEnv display("DISPLAY", server.name());
        auto opened = open_x11_global_shortcuts({});
        ASSERT_TRUE(opened) << opened.error();
        service = std::move(opened.value());
    }
    ASSERT_TRUE(service->register_combo(alt_space));
    // After the server stops, a later registration reports the lost connection; wait_until retries
    // until that text appears.
    server.stop();
    EXPECT_TRUE(wait_until([&] {
        auto result = service->register_combo(ctrl_shift_d);
        return !result && result.error() == "the connection to the X display is lost";
    }));
}

TEST(FakeGlobalShortcutsTest, RecordsAndTriggers) {
    Delivered delivered;
    // The fake records registrations and forwards trigger() to the handler only for registered
    // combos. fail_next_register makes the next registration fail with the given text, and that
    // combo is not recorded.
    fake::FakeGlobalShortcuts service(delivered.handler());
    ASSERT_TRUE(service.register_combo(alt_space));
    EXPECT_FALSE(service.register_combo(alt_space));
    service.fail_next_register("taken");
    auto failed = service.register_combo(ctrl_shift_d);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "taken");
    EXPECT_TRUE(service.trigger(alt_space, ShortcutState::Pressed));
    EXPECT_FALSE(service.trigger(ctrl_shift_d, ShortcutState::Pressed));
    EXPECT_EQ(delivered.take(), (Events{{alt_space, ShortcutState::Pressed}}));
    EXPECT_EQ(service.registered(), std::vector<HotkeyCombo>{alt_space});
}

}  // namespace
}  // namespace platform
