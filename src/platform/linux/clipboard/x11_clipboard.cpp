/*
 * Makes the program the owner of the X CLIPBOARD selection with a given text. set_text() queues a
 * request and wakes a dedicated thread, which is started on first use and again after the display
 * is lost. That thread opens its own display, takes ownership through Owner, and answers other
 * clients' selection requests until it is stopped. Owner serves TARGETS, TIMESTAMP and the text
 * targets, converting to Latin-1 for STRING. It hands large texts over piece by piece as the
 * requestor deletes each one. The request queue and the running flag are guarded by mutex_, and
 * requests left when the thread ends are settled with an error.
 */
#include "platform/linux/clipboard/x11_clipboard.hpp"

#include "common/text.hpp"
#include "common/thread.hpp"
#include "platform/linux/x11/display.hpp"
#include "platform/linux/x11/wakeup.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Outcome = velnor::Result<void>;
// How long set_text() waits for the owner thread.
constexpr std::chrono::seconds request_wait{5};
// Bounds each wait on the display, so stop requests and queued texts are noticed.
constexpr std::chrono::milliseconds slice{100};

// Latin-1 for the old STRING target; what it cannot hold becomes '?'.
std::string to_latin1(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        // next() decodes one code point and advances i. For example, U+00E9 stays one byte, while
        // U+20AC becomes '?'.
        const char32_t c = velnor::text::next(utf8, i);
        out += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return out;
}

class Owner {
  public:
    explicit Owner(x11::Display display) : display_(std::move(display)) {
        auto a = [&](const char* name) { return x11::atom(display_, name); };
        clipboard_ = a("CLIPBOARD");
        targets_ = a("TARGETS");
        timestamp_ = a("TIMESTAMP");
        utf8_ = a("UTF8_STRING");
        text_ = a("TEXT");
        plain_utf8_ = a("text/plain;charset=utf-8");
        plain_ = a("text/plain");
        incr_ = a("INCR");
        stamp_property_ = a("VELNOR_SELECTION_TIME");
        // An unmapped 1×1 window placed off screen serves only as the selection owner and as the
        // carrier of the timestamp property.
        window_ = XCreateSimpleWindow(display_.get(), display_.root(), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display_.get(), window_, PropertyChangeMask);
        // The maximum request size is counted in 4-byte units, and 1024 bytes are left for the
        // request itself; the result is kept within 4 KiB to 256 KiB. For example, with 65535
        // units: 262140 − 1024 = 261116 bytes.
        const long max_request = XExtendedMaxRequestSize(display_.get())
                                     ? XExtendedMaxRequestSize(display_.get())
                                     : XMaxRequestSize(display_.get());
        chunk_ = std::clamp<std::size_t>(static_cast<std::size_t>(max_request) * 4 - 1024, 4096, 256 * 1024);
    }
    ~Owner() {
        if (!display_.lost()) XDestroyWindow(display_.get(), window_);
    }

    const x11::Display& display() const { return display_; }

    Outcome take(std::string text) {
        // Ownership is taken with a real server time rather than CurrentTime, so requests stamped
        // before it can be told apart.
        const Time now = server_time();
        XSetSelectionOwner(display_.get(), clipboard_, window_, now);
        // Reading the owner back confirms the change took effect. It also fails when the display
        // is lost.
        if (XGetSelectionOwner(display_.get(), clipboard_) != window_) {
            return Outcome::err(display_.lost() ? "the connection to the X display is lost"
                                                : "could not take the clipboard");
        }
        owned_since_ = now;
        text_value_ = std::move(text);
        return Outcome::ok();
    }

    void handle(XEvent& event) {
        switch (event.type) {
            case SelectionRequest:
                answer(event.xselectionrequest);
                break;
            case SelectionClear:
                // Another client took the clipboard, so the text is forgotten and later requests
                // are refused.
                if (event.xselectionclear.selection == clipboard_) text_value_.reset();
                break;
            case PropertyNotify:
                // When a requestor deletes the property, it is asking for the next piece of an
                // incremental transfer.
                if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty);
                break;
            default:
                break;
        }
    }

  private:
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::string data;
        std::size_t offset = 0;
    };

    // A server timestamp, from a zero-length property change on our own window.
    Time server_time() {
        // Appending zero bytes changes nothing but makes the server send a PropertyNotify carrying
        // its time. Other property events on the window are consumed until that one arrives.
        XChangeProperty(display_.get(), window_, stamp_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        while (!display_.lost()) {
            XWindowEvent(display_.get(), window_, PropertyChangeMask, &event);
            if (event.xproperty.atom == stamp_property_) return event.xproperty.time;
        }
        return CurrentTime;
    }

    void answer(const XSelectionRequestEvent& request) {
        // A requestor may give no property; the target atom is then used as the property name.
        Atom property = request.property == None ? request.target : request.property;
        // Requests stamped before the current ownership began are refused.
        const bool ours = text_value_ && request.selection == clipboard_ &&
                          (request.time == CurrentTime || request.time >= owned_since_);
        bool done = false;
        if (ours) {
            x11::ErrorTrap trap(display_);  // the requestor may be gone already
            done = provide(request, property);
            // An X error during provide(), such as a requestor window that is already destroyed,
            // turns the answer into a refusal.
            if (trap.sync()) done = false;
        }
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display_.get();
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        // None tells the requestor that the conversion failed.
        reply.property = done ? property : None;
        reply.time = request.time;
        x11::ErrorTrap trap(display_);
        XSendEvent(display_.get(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        trap.sync();
    }

    bool provide(const XSelectionRequestEvent& request, Atom property) {
        const Atom target = request.target;
        if (target == targets_) {
            const std::array<Atom, 7> offered{targets_, timestamp_, utf8_, plain_utf8_,
                                              text_,    XA_STRING,  plain_};
            XChangeProperty(display_.get(), request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()), offered.size());
            return true;
        }
        if (target == timestamp_) {
            // Xlib takes format-32 data as longs, so the time is widened before being sent as one
            // item.
            const long stamp = static_cast<long>(owned_since_);
            XChangeProperty(display_.get(), request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&stamp), 1);
            return true;
        }
        if (target == utf8_ || target == text_ || target == plain_utf8_) {
            // TEXT is answered as UTF8_STRING, while text/plain;charset=utf-8 keeps its own type.
            send(request.requestor, property, target == plain_utf8_ ? plain_utf8_ : utf8_, *text_value_);
            return true;
        }
        if (target == XA_STRING || target == plain_) {
            send(request.requestor, property, target, to_latin1(*text_value_));
            return true;
        }
        return false;  // MULTIPLE and anything else: refused
    }

    void send(Window requestor, Atom property, Atom type, std::string data) {
        // Example with chunk_ of 261116: a 300000-byte text goes incremental. The requestor gets
        // INCR with the size, then pieces of 261116 and 38884 bytes, then an empty one.
        if (data.size() <= chunk_) {
            XChangeProperty(display_.get(), requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
            return;
        }
        // Too large for one request: announce the size and hand it over piece by piece as the
        // requestor deletes the property.
        XSelectInput(display_.get(), requestor, PropertyChangeMask);
        // Watching the requestor's properties is what delivers the PropertyDelete events that
        // drive continue_transfer().
        const long size = static_cast<long>(data.size());
        XChangeProperty(display_.get(), requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back({requestor, property, type, std::move(data)});
    }

    void continue_transfer(const XPropertyEvent& event) {
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if (it->requestor != event.window || it->property != event.atom) continue;
            // Once all data has been sent, length is 0, and the empty property written here ends
            // the transfer.
            const std::size_t length = std::min(chunk_, it->data.size() - it->offset);
            x11::ErrorTrap trap(display_);
            XChangeProperty(display_.get(), it->requestor, it->property, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                            static_cast<int>(length));
            it->offset += length;
            // A failed write, such as to a requestor that has vanished, abandons the transfer.
            const bool failed = trap.sync().has_value();
            if (length == 0 || failed) {
                // The zero-length piece ends the transfer.
                XSelectInput(display_.get(), it->requestor, NoEventMask);
                transfers_.erase(it);
            }
            return;
        }
    }

    x11::Display display_;
    Window window_ = 0;
    Atom clipboard_, targets_, timestamp_, utf8_, text_, plain_utf8_, plain_, incr_, stamp_property_;
    std::size_t chunk_ = 4096;
    // Empty while the clipboard is not owned; answer() refuses every request then.
    std::optional<std::string> text_value_;
    Time owned_since_ = CurrentTime;
    // Incremental transfers in progress, matched by requestor window and property.
    std::deque<Transfer> transfers_;
};

class X11Clipboard final : public Clipboard {
  public:
    ~X11Clipboard() override { stop(); }

    Outcome set_text(std::string utf8) override {
        std::lock_guard calls(calls_mutex_);
        // wake_ interrupts the owner thread's wait on the display; without it, requests could not
        // be delivered.
        if (!wake_.ok()) return Outcome::err("cannot create the wake-up pipe");
        // After the display was lost, the old thread has ended or is ending. It is joined before a
        // new one starts.
        if (!running_) {
            stop();
            if (auto started = start(); !started) return started;
        }
        std::future<Outcome> done;
        {
            std::lock_guard lock(mutex_);
            // The thread may have ended since the check above.
            if (!running_) return Outcome::err("the connection to the X display is lost");
            requests_.push_back({std::move(utf8), {}});
            done = requests_.back().done.get_future();
        }
        wake_.wake();
        // On time-out the request stays queued; the owner thread may still settle it, and nothing
        // then awaits the result.
        if (done.wait_for(request_wait) != std::future_status::ready) {
            return Outcome::err("the X display did not answer");
        }
        return done.get();
    }

  private:
    struct Request {
        std::string text;
        std::promise<Outcome> done;
    };

    // Blocks until the thread has opened the display or failed, so set_text() knows whether
    // requests can be served. The promise is shared because both the body and on_failure may
    // settle it.
    Outcome start() {
        std::promise<Outcome> report;
        auto reported = report.get_future();
        // Both flags are set before the thread exists, so a quick failure in run() is not
        // overwritten afterwards.
        stopping_ = false;
        running_ = true;
        auto shared = std::make_shared<std::promise<Outcome>>(std::move(report));
        thread_ = velnor::spawn_thread("", {.area = "inject",
                                            .what = "clipboard owner",
                                            .body = [this, shared] { run(*shared); },
                                            .on_failure =
                                                [this, shared](const std::string& error) {
                                                    velnor::settle(*shared, Outcome::err(error));
                                                    end("the clipboard owner failed: " + error);
                                                }});
        return reported.get();
    }

    // Also called before each restart, when the old thread has usually finished, so join returns
    // at once.
    void stop() {
        stopping_ = true;
        wake_.wake();
        if (thread_.joinable()) thread_.join();
    }

    void run(std::promise<Outcome>& report) {
        auto opened = x11::Display::open();
        if (!opened) {
            running_ = false;
            report.set_value(Outcome::err(opened.error()));
            return;
        }
        Owner owner(std::move(opened.value()));
        const x11::Display& display = owner.display();
        report.set_value(Outcome::ok());
        // Each turn waits up to one slice for display traffic or a wake, takes ownership for every
        // queued text, then handles every pending event.
        while (!stopping_ && !display.lost()) {
            wake_.wait(display, slice);
            std::deque<Request> pending;
            {
                std::lock_guard lock(mutex_);
                // The queue is swapped out so the lock is not held while talking to the X server.
                pending.swap(requests_);
            }
            // Requests are served in order, so the last queued text is the one the clipboard ends
            // up holding.
            for (Request& request : pending) request.done.set_value(owner.take(std::move(request.text)));
            while (!display.lost() && XPending(display.get())) {
                XEvent event;
                XNextEvent(display.get(), &event);
                owner.handle(event);
            }
        }
        // Also reached on stop; requests queued after the last swap receive this error.
        end("the connection to the X display is lost");
    }

    // No more requests are taken; those waiting get `error`.
    void end(const std::string& error) {
        std::lock_guard lock(mutex_);
        running_ = false;
        for (Request& request : requests_) velnor::settle(request.done, Outcome::err(error));
        requests_.clear();
    }

    // Kept separate from mutex_, which the owner thread also takes; this one serialises callers,
    // including their starts and restarts.
    std::mutex calls_mutex_;  // one set_text at a time
    x11::Wakeup wake_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::deque<Request> requests_;
};

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard() {
    return std::make_unique<X11Clipboard>();
}

}  // namespace platform
