// Typing and the two commands over the keystroke and clipboard doubles.
#include <gtest/gtest.h>

#include "inject/inject.hpp"
#include "platform/fake/clipboard/fake_clipboard.hpp"
#include "platform/fake/keystrokes/fake_keystrokes.hpp"

namespace inject {
namespace {

using namespace std::chrono_literals;

// Returns only the batch texts, in the order the fake received them.
std::vector<std::string> texts(const std::vector<platform::fake::FakeKeystrokes::Batch>& batches) {
    std::vector<std::string> out;
    for (const auto& batch : batches) out.push_back(batch.text);
    return out;
}

std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// The fake is set to refuse any connection, so success here proves that empty text never tries to
// open one.
TEST(TypeTextTest, EmptyTextOpensNothing) {
    platform::fake::FakeKeystrokes keys;
    keys.fail_open("no permission");
    EXPECT_TRUE(type_text("", keys.opener()));
    EXPECT_EQ(keys.connections_opened(), 0);
}

TEST(TypeTextTest, BatchesOfTwentyCharactersInOrder) {
    struct Case {
        std::string text;
        std::vector<std::string> batches;
    };
    // 26 + 19 = 45 characters, which split 20, 20 and 5.
    const std::string alphabet45 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS";
    // 21 copies of é are 42 bytes but split 20 + 1, and 20 emoji (80 bytes) still fit in one
    // batch. CRLF and a lone CR both become LF, while the tab is kept.
    const Case cases[] = {
        {alphabet45, {alphabet45.substr(0, 20), alphabet45.substr(20, 20), alphabet45.substr(40)}},
        // scalar values, not bytes: é is two bytes, 🎙 four
        {repeat("\u00E9", 21), {repeat("\u00E9", 20), "\u00E9"}},
        {repeat("\U0001F399", 20), {repeat("\U0001F399", 20)}},
        {"caf\u00E9 \u00FCn\u00EFcode \u20AC \u65E5\u672C \U0001F399",
         {"caf\u00E9 \u00FCn\u00EFcode \u20AC \u65E5\u672C \U0001F399"}},
        {"a\r\nb\rc\nd\t", {"a\nb\nc\nd\t"}},
    };
    // Each case gets a fresh fake, and every case, however many batches it needs, opens exactly
    // one connection.
    for (const Case& c : cases) {
        platform::fake::FakeKeystrokes keys;
        ASSERT_TRUE(type_text(c.text, keys.opener()));
        EXPECT_EQ(texts(keys.batches()), c.batches) << c.text;
        EXPECT_EQ(keys.connections_opened(), 1);
    }
}

TEST(TypeTextTest, ErrorsStopTyping) {
    platform::fake::FakeKeystrokes no_display;
    no_display.fail_open("cannot open the X display \":9\"");
    auto refused = type_text("hello", no_display.opener());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot open the X display \":9\"");

    platform::fake::FakeKeystrokes failing;
    // 50 characters would need three batches, yet only one is recorded, so typing stops at the
    // failing batch and that batch's error is returned.
    failing.fail_batch(1, "typing the text failed");
    auto broken = type_text(std::string(50, 'x'), failing.opener());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "typing the text failed");
    EXPECT_EQ(failing.batches().size(), 1u);

    // UTF-8 is checked before any connection is opened, so none of these strings reaches the
    // keystroke side.
    for (const std::string& bad :
         {std::string("ab\xC3"), std::string("\xFF"), std::string("\xED\xA0\x80"), std::string("\xC0\xAF")}) {
        platform::fake::FakeKeystrokes keys;
        auto invalid = type_text(bad, keys.opener());
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error(), "the text to type is not valid UTF-8");
        EXPECT_EQ(keys.connections_opened(), 0);
    }
}

// insert_text calls the minimize callback once and waits at least 350 ms after it before the first
// batch is typed.
TEST(InsertTextTest, MinimizesThenWaitsBeforeTyping) {
    platform::fake::FakeKeystrokes keys;
    std::chrono::steady_clock::time_point minimized;
    int minimize_calls = 0;
    ASSERT_TRUE(insert_text(
        "hi",
        [&] {
            ++minimize_calls;
            minimized = std::chrono::steady_clock::now();
        },
        keys.opener()));
    EXPECT_EQ(minimize_calls, 1);
    ASSERT_EQ(keys.batches().size(), 1u);
    EXPECT_GE(keys.batches()[0].at - minimized, 350ms);

    // Without a main window it types all the same.
    platform::fake::FakeKeystrokes other;
    // An empty callback skips minimizing but still types the text.
    ASSERT_TRUE(insert_text("there", {}, other.opener()));
    EXPECT_EQ(texts(other.batches()), std::vector<std::string>{"there"});
}

TEST(CopyTextTest, ReplacesTheClipboardOrReportsItsError) {
    platform::fake::FakeClipboard clipboard;
    ASSERT_TRUE(copy_text("first", clipboard));
    ASSERT_TRUE(copy_text("second", clipboard));
    EXPECT_EQ(clipboard.text(), "second");
    clipboard.fail_with("cannot open the X display \"\"");
    // A failing copy passes the clipboard's error through unchanged and leaves the earlier content
    // in place.
    auto failed = copy_text("third", clipboard);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot open the X display \"\"");
    EXPECT_EQ(clipboard.text(), "second");
}

}  // namespace
}  // namespace inject
