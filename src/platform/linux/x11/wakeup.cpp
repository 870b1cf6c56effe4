/*
 * Sleeps a thread that serves an X connection on two descriptors at once: the display's socket,
 * and a non-blocking pipe that wake writes a byte into and that wait polls and drains.
 */
#include "platform/linux/x11/wakeup.hpp"

#include "platform/linux/x11/display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>

namespace platform::x11 {

Wakeup::Wakeup() {
    if (auto pipe = velnor::open_pipe(O_NONBLOCK | O_CLOEXEC)) {
        read_ = std::move(pipe->read);
        write_ = std::move(pipe->write);
    }
}

void Wakeup::wake() const {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(write_.get(), &byte, 1);  // a full pipe already wakes the reader
}

void Wakeup::wait(const Display& display, std::chrono::milliseconds timeout) const {
    if (XPending(display.get())) return;
    std::array<pollfd, 2> fds{{{display.fd(), POLLIN, 0}, {read_.get(), POLLIN, 0}}};
    ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (fds[1].revents & POLLIN) {
        char buffer[64];
        // Reads until the non-blocking pipe is empty, so one wait takes in several wakes and the
        // next poll does not return at once.
        while (::read(read_.get(), buffer, sizeof buffer) > 0) {
        }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !XPending(display.get())) XSync(display.get(), False);
}

}  // namespace platform::x11
