/*
 * Wraps Xlib connections so that losing the server or a protocol error does not end the process.
 * The process-wide Registry maps each connection opened by Display::open to a shared lost flag.
 * For registered connections the IO error handler returns, and the exit handler set per display
 * raises the flag; other connections go to the handler that was installed before.
 * trap_error_handler hands protocol errors to the innermost ErrorTrap for that display on the
 * current thread, logs the others of registered connections, and passes the rest on. ErrorTraps
 * form a per-thread stack through outer_, so they end in reverse order of creation.
 */
#include "platform/linux/x11/display.hpp"

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/log.hpp"

namespace platform::x11 {
namespace {

// Xlib's handlers are process-wide; these keep the connections opened here from ending the process.
struct Registry {
    std::mutex mutex;
    // The flag is shared with the Display that owns the connection, which keeps it alive while
    // Xlib holds its address.
    std::unordered_map<::Display*, std::shared_ptr<std::atomic<bool>>> displays;
    XIOErrorHandler previous_io = nullptr;
    XErrorHandler previous_error = nullptr;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Innermost trap of this thread; errors raised on other threads never reach it.
thread_local ErrorTrap* current_trap = nullptr;

bool ours(::Display* display) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.displays.contains(display);
}

int io_error_handler(::Display* display) {
    // Registered connections never reach the earlier handler, so it cannot end the process for
    // them.
    if (ours(display)) return 0;  // the exit handler below marks it lost
    Registry& r = registry();
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        previous = r.previous_io;
    }
    return previous ? previous(display) : 0;
}

void io_exit_handler(::Display*, void* lost) {
    static_cast<std::atomic<bool>*>(lost)->store(true);
}

void install_io_handler() {
    static std::once_flag once;
    // Runs once per process; the handler it replaces is kept for connections opened elsewhere.
    std::call_once(once, [] {
        XIOErrorHandler previous = XSetIOErrorHandler(io_error_handler);
        std::lock_guard lock(registry().mutex);
        registry().previous_io = previous;
    });
}

void ensure_error_handler();

}  // namespace

int trap_error_handler(::Display* display, XErrorEvent* event) {
    for (ErrorTrap* trap = current_trap; trap; trap = trap->outer_) {
        if (trap->display_ == display) {
            // Only the first error code is kept; later errors for the same display are swallowed
            // until the trap ends.
            if (!trap->first_error_) trap->first_error_ = event->error_code;
            return 0;
        }
    }
    // No trap on this thread covers the display, so a registered connection's error is logged
    // instead of passed on.
    if (ours(display)) {
        char text[256] = {};
        XGetErrorText(display, event->error_code, text, sizeof text);
        velnor::log("x11", std::string("unexpected X error: ") + text + " (request " +
                               std::to_string(event->request_code) + ")");
        return 0;
    }
    Registry& r = registry();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        previous = r.previous_error;
    }
    return previous ? previous(display, event) : 0;
}

namespace {

// Installed again before each trap, since toolkits opened later may have replaced it.
void ensure_error_handler() {
    XErrorHandler previous = XSetErrorHandler(trap_error_handler);
    // Recording our own handler as the previous one would make trap_error_handler call itself
    // without end. A null result leaves the saved handler unchanged.
    if (previous != trap_error_handler && previous != nullptr) {
        std::lock_guard lock(registry().mutex);
        registry().previous_error = previous;
    }
}

}  // namespace

velnor::Result<Display> Display::open() {
    install_io_handler();
    ::Display* display = XOpenDisplay(nullptr);
    if (!display) {
        const char* name = std::getenv("DISPLAY");
        return velnor::Result<Display>::err(std::string("cannot open the X display \"") + (name ? name : "") +
                                            "\"");
    }
    auto lost = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(registry().mutex);
        // insert_or_assign lets a connection reusing an earlier address replace the stale entry.
        registry().displays.insert_or_assign(display, lost);
    }
    // Xlib gets the flag's raw address; lost_ keeps it alive as long as this Display.
    XSetIOErrorExitHandler(display, io_exit_handler, lost.get());
    ensure_error_handler();
    return Display(display, std::move(lost));
}

Display::Display(::Display* display, std::shared_ptr<std::atomic<bool>> lost)
    : display_(display), lost_(std::move(lost)) {}

Display::Display(Display&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), lost_(std::move(other.lost_)) {}

Display& Display::operator=(Display&& other) noexcept {
    if (this != &other) {
        // The current connection is closed and unregistered before taking over the other's.
        close();
        display_ = std::exchange(other.display_, nullptr);
        lost_ = std::move(other.lost_);
    }
    return *this;
}

Display::~Display() {
    close();
}

void Display::close() {
    if (!display_) return;
    XCloseDisplay(display_);
    {
        // A connection opened meanwhile may have got the same address.
        std::lock_guard lock(registry().mutex);
        auto found = registry().displays.find(display_);
        // The entry is erased only when it still holds this Display's flag, so a newer connection
        // at the same address stays registered.
        if (found != registry().displays.end() && found->second == lost_) registry().displays.erase(found);
    }
    display_ = nullptr;
}

// outer_ links to the trap already active on this thread, which allows nesting.
ErrorTrap::ErrorTrap(const Display& display) : display_(display.get()), outer_(current_trap) {
    ensure_error_handler();
    XSync(display_, False);  // errors of earlier requests are not ours
    first_error_.reset();
    current_trap = this;
}

ErrorTrap::~ErrorTrap() {
    // Flushes first, so errors of requests made under this trap reach it and not an outer trap or
    // the log.
    XSync(display_, False);
    current_trap = outer_;
}

std::optional<unsigned char> ErrorTrap::sync() {
    XSync(display_, False);
    // Errors arrive through trap_error_handler during XSync, so first_error_ is current once XSync
    // returns.
    return first_error_;
}

std::string error_text(const Display& display, unsigned char code) {
    char text[256] = {};
    XGetErrorText(display.get(), code, text, sizeof text);
    return text;
}

Atom atom(const Display& display, const char* name) {
    return XInternAtom(display.get(), name, False);
}

}  // namespace platform::x11
