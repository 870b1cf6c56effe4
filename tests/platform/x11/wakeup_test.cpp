// The wait of a thread serving an X connection, on a real X server: each way it must end.
#include "platform/linux/x11/wakeup.hpp"

#include <gtest/gtest.h>

#include "platform/linux/x11/display.hpp"

#include <chrono>
#include <future>
#include <optional>

#include "support/x11/x11_test_support.hpp"

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;

// Far longer than any test runs: a wait that ends did so for its reason, not its time.
constexpr std::chrono::milliseconds forever = 24h;
constexpr auto bound = 60s;

// Waits on a thread of its own; true when the wait ended within the bound (otherwise it is woken, so
// that the test fails rather than hangs).
bool ends(const Wakeup& wakeup, const Display& display) {
    auto waited = std::async(std::launch::async, [&] { wakeup.wait(display, forever); });
    if (waited.wait_for(bound) == std::future_status::ready) return true;
    wakeup.wake();
    return false;
}

class WakeupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started());
        testsupport::ScopedEnv name("DISPLAY", server_.name());
        auto opened = Display::open();
        ASSERT_TRUE(opened) << opened.error();
        display_.emplace(std::move(opened.value()));
        ASSERT_TRUE(wakeup_.ok());
    }

    x11test::PrivateXServer server_;
    std::optional<Display> display_;
    Wakeup wakeup_;
};

TEST_F(WakeupTest, AWakeFromAnotherThreadEndsTheWait) {
    auto waited = std::async(std::launch::async, [&] { wakeup_.wait(*display_, forever); });
    wakeup_.wake();
    EXPECT_EQ(waited.wait_for(bound), std::future_status::ready);
}

TEST_F(WakeupTest, WakesBeyondWhatThePipeHoldsNeverBlockTheWaker) {
    for (int i = 0; i < 200'000; ++i) wakeup_.wake();
    EXPECT_TRUE(ends(wakeup_, *display_));
}

TEST_F(WakeupTest, QueuedEventsEndItAtOnce) {
    ::Display* d = display_->get();
    const ::Window window = XCreateSimpleWindow(d, display_->root(), 0, 0, 1, 1, 0, 0, 0);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(*display_, "VELNOR_TEST");
    event.xclient.format = 32;
    XSendEvent(d, window, False, NoEventMask, &event);
    XSync(d, False);  // the event is queued once the server has answered
    ASSERT_GT(XPending(d), 0);
    EXPECT_TRUE(ends(wakeup_, *display_));
    EXPECT_GT(XPending(d), 0) << "the wait reads no event itself";
}

// As on a serving thread, the connection is waited on and closed on one thread: Xlib's lock of a lost
// connection stays with the thread that found it lost.
TEST_F(WakeupTest, AServerGoingAwayEndsItAndTheDisplayIsLost) {
    server_.stop();
    auto waited = std::async(std::launch::async, [this, display = std::move(*display_)]() mutable {
        const Display mine = std::move(display);  // closed here, not where the lambda goes
        wakeup_.wait(mine, forever);
        return mine.lost();
    });
    ASSERT_EQ(waited.wait_for(bound), std::future_status::ready);
    EXPECT_TRUE(waited.get());
}

}  // namespace
}  // namespace platform::x11
