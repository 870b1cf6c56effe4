// Typing into a real GTK text entry under the test X server.
#include <gtest/gtest.h>

#include <thread>

#include "inject/inject.hpp"
#include "platform/linux/keystrokes/xtest_keystrokes.hpp"
#include "support/x11/x11_test_support.hpp"

namespace inject {
namespace {

using namespace std::chrono_literals;

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class TypingTarget {
  public:
    TypingTarget()
        : child_({TYPING_TARGET}, {"GTK_IM_MODULE=gtk-im-context-simple", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                                   "ASAN_OPTIONS=detect_leaks=0"}) {}
    bool ready() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = child_.read_line(10s);
            if (!line) return false;
            if (*line == "ready") return true;
        }
        return false;
    }
    // Waits (20 s at most) until the entry holds `expected`; returns the last text seen.
    std::string wait_for(const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (last_ != expected && std::chrono::steady_clock::now() < deadline) {
            auto line = child_.read_line(10s);
            if (!line) break;
            if (line->rfind("text ", 0) == 0) last_ = from_hex(line->substr(5));
        }
        return last_;
    }

  private:
    x11test::Child child_;
    std::string last_;
};

TEST(X11TypeTextTest, UnicodeTextArrivesInTheEntryAsWritten) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    // Characters outside the layout in every batch, bound once and typed again across batches.
    std::string alternating;
    for (int i = 0; i < 60; ++i) alternating += i % 2 ? "\u65E5" : "\u00E9";
    const std::string texts[] = {
        "caf\u00E9 \u00FCn\u00EFcode \u20AC \u65E5\u672C \U0001F399",
        "The quick brown fox jumps over the lazy dog 1",  // 45 characters: three batches
        alternating + "a" + alternating,
    };
    for (const std::string& text : texts) {
        TypingTarget target;
        ASSERT_TRUE(target.ready());
        auto typed = type_text(text, platform::open_x11_keystrokes);
        ASSERT_TRUE(typed) << typed.error();
        EXPECT_EQ(target.wait_for(text), text);
    }
}

TEST(X11TypeTextTest, CapsLockDoesNotChangeTheLetters) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    x11test::FakeInput input;
    TypingTarget target;
    ASSERT_TRUE(target.ready());
    input.tap("Caps_Lock");
    const std::string text = "Hello \u00C9t\u00E9 \u0416\u0436 1!";
    auto typed = type_text(text, platform::open_x11_keystrokes);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(target.wait_for(text), text);
    // Caps Lock is on again afterwards.
    input.tap("a");
    EXPECT_EQ(target.wait_for(text + "A"), text + "A");
    input.tap("Caps_Lock");
}

bool server_holds(const char* keysym) {
    ::Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    char keys[32];
    XQueryKeymap(display, keys);
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym));
    XCloseDisplay(display);
    return (keys[code / 8] >> (code % 8)) & 1;
}

// The user holds a modifier on their own keyboard while the text is typed: the text arrives as written,
// no shortcut of the entry runs, and afterwards the server holds the key exactly while the hands do.
TEST(X11TypeTextTest, ModifiersHeldByTheUserNeitherChangeNorCommandTheText) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    x11test::FakeInput hands(x11test::FakeInput::Keyboard::Hands);
    ASSERT_TRUE(hands.ok()) << "the server has a keyboard device of its own";
    const std::string text = "Hello World 42, na\u00EFve caf\u00E9 \u00DF";
    for (const char* modifier : {"Shift_L", "Control_L", "Shift_R", "Control_R"}) {
        SCOPED_TRACE(modifier);
        TypingTarget target;
        ASSERT_TRUE(target.ready());
        hands.down(modifier);
        auto typed = type_text(text, platform::open_x11_keystrokes);
        ASSERT_TRUE(typed) << typed.error();
        EXPECT_EQ(target.wait_for(text), text);
        EXPECT_TRUE(server_holds(modifier)) << "pressed again: the hands still hold it";
        hands.up(modifier);
        EXPECT_FALSE(server_holds(modifier));
        // Nothing is left stuck, neither for the user's keys nor for the next typing's own Shift.
        hands.tap("a");
        auto again = type_text("Ab", platform::open_x11_keystrokes);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(target.wait_for(text + "aAb"), text + "aAb");
    }
}

// A modifier let go of during the typing is not pressed again at its end.
TEST(X11TypeTextTest, AModifierLetGoOfMeanwhileIsNotPressedAgain) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    x11test::FakeInput hands(x11test::FakeInput::Keyboard::Hands);
    ASSERT_TRUE(hands.ok());
    TypingTarget target;
    ASSERT_TRUE(target.ready());
    hands.down("Control_L");
    auto connection = platform::open_x11_keystrokes();
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection.value()->type_unicode("one"));
    hands.up("Control_L");
    ASSERT_TRUE(connection.value()->type_unicode(" two"));
    connection.value().reset();
    EXPECT_EQ(target.wait_for("one two"), "one two");
    EXPECT_FALSE(server_holds("Control_L"));
}

// Super and Alt are not released behind the user's back (the desktop may take that for a tap of its
// own): typing waits for them, and gives up when they stay down for longer than it waits.
TEST(X11TypeTextTest, TypingWaitsForSuperAndAltWithinItsBound) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    x11test::FakeInput hands(x11test::FakeInput::Keyboard::Hands);
    ASSERT_TRUE(hands.ok());
    for (const char* modifier : {"Super_R", "Super_L", "Alt_L"}) {
        SCOPED_TRACE(modifier);
        TypingTarget target;
        ASSERT_TRUE(target.ready());
        hands.down(modifier);
        const auto short_wait = platform::x11_keystrokes({.held_key_wait = 300ms});
        auto refused = type_text("kept back", short_wait);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string("the text was not typed: ") + modifier +
                                       " was held down for as long as typing waits");
        EXPECT_TRUE(server_holds(modifier)) << "never released by the typing";

        std::thread release([&] {
            std::this_thread::sleep_for(300ms);
            hands.up(modifier);
        });
        auto typed = type_text("then typed", platform::x11_keystrokes({}));
        release.join();
        ASSERT_TRUE(typed) << typed.error();
        EXPECT_EQ(target.wait_for("then typed"), "then typed") << "nothing before, all of it after";
    }
}

TEST(X11TypeTextTest, WithoutDisplayOnlyTheEmptyTextSucceeds) {
    testsupport::ScopedEnv display("DISPLAY", ":4093");
    EXPECT_TRUE(type_text("", platform::open_x11_keystrokes));
    auto failed = type_text("hello", platform::open_x11_keystrokes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot open the X display \":4093\"");
}

}  // namespace
}  // namespace inject
