#pragma once
// The key events the program itself sends through XTest, written down before they go out, so that its
// own keyboard listener can tell them from the user's: XInput2 reports them like any other key, and
// they may share their source device with other synthetic input (a remote desktop, a test driver).

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace platform::x11 {

class SyntheticKeys {
  public:
    using Clock = std::chrono::steady_clock;

    // Before an XTest key event for this keycode goes out.
    void sent(int keycode, bool press);
    // A key event came back: true, and it is crossed off, when it is one the program sent. Events the
    // server never passed on (a second press of a held modifier) are forgotten once a later one comes
    // back, or after a few seconds.
    bool take(int keycode, bool press);

  private:
    struct Sent {
        int keycode;
        bool press;
        Clock::time_point at;
    };
    std::mutex mutex_;
    std::deque<Sent> sent_;
};

}  // namespace platform::x11
