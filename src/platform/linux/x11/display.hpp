#pragma once
// An owned Xlib connection that survives the server going away (the process is not ended; the
// connection reports itself lost), and a trap for the protocol errors of a few requests.

// Before Xlib, whose Status macro would otherwise rename velnor::Result<void>.
#include "common/result.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace platform::x11 {

class Display {
  public:
    // Opens $DISPLAY.
    static velnor::Result<Display> open();

    Display(Display&& other) noexcept;
    Display& operator=(Display&& other) noexcept;
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    ~Display();

    ::Display* get() const { return display_; }
    int fd() const { return ConnectionNumber(display_); }
    ::Window root() const { return DefaultRootWindow(display_); }
    // The server closed the connection or stopped answering; every further request is a no-op.
    bool lost() const { return lost_->load(std::memory_order_acquire); }

  private:
    Display(::Display* display, std::shared_ptr<std::atomic<bool>> lost);
    void close();

    ::Display* display_ = nullptr;
    std::shared_ptr<std::atomic<bool>> lost_;
};

// Collects the protocol errors of the requests made on this thread while it exists.
class ErrorTrap {
  public:
    explicit ErrorTrap(const Display& display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to process everything sent so far, then gives the first error code, if any.
    std::optional<unsigned char> sync();

  private:
    friend int trap_error_handler(::Display*, XErrorEvent*);
    ::Display* display_;
    std::optional<unsigned char> first_error_;
    ErrorTrap* outer_;
};

std::string error_text(const Display& display, unsigned char code);

// An interned atom.
Atom atom(const Display& display, const char* name);

}  // namespace platform::x11
