#pragma once
// The wait of a thread that serves an X connection: until the server sends something, another thread
// wakes it, or a time passes. One wake pipe per serving thread.

#include <chrono>

#include "common/unique_fd.hpp"

namespace platform::x11 {

class Display;

class Wakeup {
  public:
    Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // The wake pipe could be made; without it no wait is woken early.
    bool ok() const { return bool(read_); }
    // From any thread: the wait under way, or the next one, returns.
    void wake() const;
    // Returns at once while events are queued; otherwise waits up to `timeout` for the server or a wake,
    // and takes the wakes in. Readable with nothing to read is how a closed connection shows: a round
    // trip then tells, and the display reports itself lost.
    void wait(const Display& display, std::chrono::milliseconds timeout) const;

  private:
    velnor::UniqueFd read_;
    velnor::UniqueFd write_;
};

}  // namespace platform::x11
