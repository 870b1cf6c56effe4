// The clipboard owner on a real X server, read back by another client (xclip).
#include <gtest/gtest.h>

#include "inject/inject.hpp"
#include "platform/linux/clipboard/x11_clipboard.hpp"
#include "support/wait.hpp"
#include "support/x11/x11_test_support.hpp"

namespace platform {
namespace {

std::optional<std::string> read_clipboard(const char* target) {
    // Bounded: a clipboard owner that never answers must fail the test, not hang it.
    return x11test::run_output({"timeout", "20", "xclip", "-o", "-selection", "clipboard", "-t", target});
}

TEST(X11ClipboardTest, AnotherClientReadsWhatWasCopied) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    auto clipboard = make_x11_clipboard();
    const std::string text = "caf\u00E9 \u00FCn\u00EFcode \u20AC \u65E5\u672C \U0001F399";
    ASSERT_TRUE(inject::copy_text(text, *clipboard));
    EXPECT_EQ(read_clipboard("UTF8_STRING"), text);
    EXPECT_EQ(read_clipboard("text/plain;charset=utf-8"), text);
    EXPECT_EQ(read_clipboard("STRING"),
              "caf\xE9 \xFCn\xEF"
              "code ? ?? ?");
    const auto targets = read_clipboard("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;

    ASSERT_TRUE(inject::copy_text("second", *clipboard));
    EXPECT_EQ(read_clipboard("UTF8_STRING"), "second");
}

TEST(X11ClipboardTest, LargeTextsArriveWhole) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    auto clipboard = make_x11_clipboard();
    std::string text;
    for (int i = 0; text.size() < 3 * 1024 * 1024; ++i)
        text += "line " + std::to_string(i) + " \u00E9\u65E5\n";
    ASSERT_TRUE(clipboard->set_text(text));
    const auto read = read_clipboard("UTF8_STRING");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), text.size());
    EXPECT_TRUE(*read == text);
}

TEST(X11ClipboardTest, AnotherOwnerTakesOverAndWeTakeItBack) {
    x11test::OwnDisplay own;
    ASSERT_TRUE(own.ok());
    auto clipboard = make_x11_clipboard();
    ASSERT_TRUE(clipboard->set_text("ours"));
    // xclip -i stays in the background as the new owner until the selection is taken from it.
    ASSERT_EQ(x11test::run(
                  {"sh", "-c", "printf theirs | timeout 60 xclip -i -selection clipboard >/dev/null 2>&1"}),
              0);
    EXPECT_TRUE(testsupport::wait_until(
        [] { return read_clipboard("UTF8_STRING") == std::optional<std::string>("theirs"); }));
    ASSERT_TRUE(clipboard->set_text("ours again"));
    EXPECT_EQ(read_clipboard("UTF8_STRING"), "ours again");
}

TEST(X11ClipboardTest, NoDisplayAndLostDisplay) {
    {
        testsupport::ScopedEnv display("DISPLAY", ":4093");
        auto clipboard = make_x11_clipboard();
        auto failed = clipboard->set_text("x");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "cannot open the X display \":4093\"");
    }
    auto server = std::make_unique<x11test::PrivateXServer>();
    ASSERT_TRUE(server->started());
    testsupport::ScopedEnv display("DISPLAY", server->name());
    auto clipboard = make_x11_clipboard();
    ASSERT_TRUE(clipboard->set_text("before"));
    server.reset();
    // The next copy reconnects, and fails while no server is there.
    EXPECT_TRUE(testsupport::wait_until([&] { return !clipboard->set_text("during"); }));
}

}  // namespace
}  // namespace platform
