/*
 * Plays the source side of an XDND drag against another client's window, over an X connection of
 * its own. The constructor opens the display, creates an unmapped 1x1 window and builds the
 * CRLF-separated URI list. hover() reads the target's XdndAware version, takes the XdndSelection,
 * sends XdndEnter and repeats XdndPosition until an XdndStatus accepts; drop() or leave() then
 * ends the drag. Every wait runs through pump_until, which records XdndStatus and XdndFinished
 * replies in the accepted_ and finished_ flags and answers SelectionRequest events from uri_list_.
 * hover() must come first, because it sets the target_ that send() addresses.
 */
#include "support/x11/x11_dnd.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

// The header keeps the Display as void*; this turns it back into the Xlib type.
Display* dpy(void* p) {
    return static_cast<Display*>(p);
}

// Passing False for only_if_exists makes the server create a new name, so the result is never
// None.
Atom atom(Display* d, const char* name) {
    return XInternAtom(d, name, False);
}

// The XDND version the target window announces, 0 when it takes no drops.
long announced_version(Display* d, Window target) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long version = 0;
    // Reads at most one 32-bit ATOM item. A missing property leaves data null or count 0, and the
    // version stays 0.
    if (XGetWindowProperty(d, target, atom(d, "XdndAware"), 0, 1, False, XA_ATOM, &actual, &format, &count,
                           &after, &data) == Success &&
        data) {
        // Xlib hands format-32 items to the client as unsigned long, whatever the width of long,
        // hence the read through unsigned long*.
        if (format == 32 && count == 1) version = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return version;
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file://";
    for (const unsigned char c : path.string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            // Four bytes fit '%', two hex digits and the terminator; an unsigned char never needs
            // more than two digits.
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

XdndSource::XdndSource(std::vector<std::filesystem::path> files) : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the X display");
    Display* d = dpy(display_);
    // Never mapped: a drag source needs a window only to own the selection and receive replies.
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // Every URI ends in CRLF, the last one included; two files give two terminated lines.
    for (const auto& f : files) uri_list_ += file_uri(f) + "\r\n";
}

XdndSource::~XdndSource() {
    XDestroyWindow(dpy(display_), window_);
    XCloseDisplay(dpy(display_));
}

// data.l[0] always carries window_, the sender every XDND message names; the caller fills the
// other four slots. With an empty event mask, the event goes to the client that created target_.
void XdndSource::send(const char* type, long l1, long l2, long l3, long l4) {
    Display* d = dpy(display_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target_;
    ev.xclient.message_type = atom(d, type);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(window_);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(d, target_, False, NoEventMask, &ev);
    XFlush(d);
}

bool XdndSource::hover(unsigned long target, int root_x, int root_y, std::chrono::milliseconds limit) {
    Display* d = dpy(display_);
    // Capped at 5, the highest version spoken here. A target announcing 0 (not XDND-aware) or a
    // version below 3 gets no drag at all.
    const long version = std::min(5L, announced_version(d, target));
    if (version < 3) return false;
    target_ = target;
    // Flags from an earlier drag must not count for this one.
    accepted_ = finished_ = finished_ok_ = false;
    // Owning XdndSelection routes the target's SelectionRequest to window_, where pump_until
    // answers it.
    XSetSelectionOwner(d, atom(d, "XdndSelection"), window_, CurrentTime);
    // The version sits in the top byte of data.l[1], e.g. 5 << 24 = 0x05000000. data.l[2] offers
    // text/uri-list as the one type.
    send("XdndEnter", version << 24, static_cast<long>(atom(d, "text/uri-list")), 0, 0);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Moves again after every refusal, as a hand on the mouse would, until it is accepted.
    while (std::chrono::steady_clock::now() < deadline) {
        bool answered = false;
        // Points at this round's local flag only while pump_until runs. It is reset to null before
        // answered goes out of scope, so a late XdndStatus never writes through it.
        status_seen_ = &answered;
        // Packs x into the high 16 bits and y into the low ones; (300, 200) gives 300 << 16 | 200
        // = 19661000.
        send("XdndPosition", 0, static_cast<long>(root_x) << 16 | root_y, CurrentTime,
             static_cast<long>(atom(d, "XdndActionCopy")));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative remainder is clamped to 0, so pump_until only drains what is already queued.
        pump_until([&] { return answered; }, std::max(left, std::chrono::milliseconds(0)));
        status_seen_ = nullptr;
        if (accepted_) return true;
        // After a refusal, it keeps answering selection requests for 100 ms before the next
        // position.
        serve(std::chrono::milliseconds(100));
    }
    return false;
}

void XdndSource::leave() {
    send("XdndLeave", 0, 0, 0, 0);
    // Selection requests still on their way get their answer.
    serve(std::chrono::milliseconds(50));
}

bool XdndSource::drop(std::chrono::milliseconds limit) {
    // data.l[2] carries the time the target uses to convert the selection.
    send("XdndDrop", 0, CurrentTime, 0, 0);
    pump_until([&] { return finished_; }, limit);
    // A timeout leaves finished_ false. A reply with bit 0 clear means the target did not take the
    // files.
    return finished_ && finished_ok_;
}

// Drains every queued event before asking done(), so a reply already read still counts after the
// deadline. Between rounds it polls the connection's socket for at most 20 ms. The +1 makes the
// wait at least 1 ms when less than a millisecond is left, rather than a busy 0 ms poll.
bool XdndSource::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    Display* d = dpy(display_);
    const Atom uri_list = atom(d, "text/uri-list");
    const Atom targets = atom(d, "TARGETS");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == atom(d, "XdndStatus")) {
                // Bit 0 of data.l[1] is the accept flag; each status overwrites the previous one.
                accepted_ = (ev.xclient.data.l[1] & 1) != 0;
                if (status_seen_) *status_seen_ = true;
            } else if (ev.type == ClientMessage && ev.xclient.message_type == atom(d, "XdndFinished")) {
                finished_ = true;
                finished_ok_ = (ev.xclient.data.l[1] & 1) != 0;
            } else if (ev.type == SelectionRequest) {
                const XSelectionRequestEvent& r = ev.xselectionrequest;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = r.requestor;
                reply.xselection.selection = r.selection;
                reply.xselection.target = r.target;
                reply.xselection.time = r.time;
                // Stays None for any other target, which tells the requestor the conversion
                // failed.
                reply.xselection.property = None;
                // A requestor that names no property gets the data in a property named after the
                // target.
                const Atom into = r.property != None ? r.property : r.target;
                if (r.target == uri_list) {
                    // Format 8 with the byte count; PropModeReplace discards what the property
                    // held.
                    XChangeProperty(d, r.requestor, into, uri_list, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(uri_list_.data()),
                                    static_cast<int>(uri_list_.size()));
                    reply.xselection.property = into;
                } else if (r.target == targets) {
                    const Atom offered[] = {targets, uri_list};
                    XChangeProperty(d, r.requestor, into, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(offered), 2);
                    reply.xselection.property = into;
                }
                XSendEvent(d, r.requestor, False, NoEventMask, &reply);
                XFlush(d);
            }
        }
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        const auto wait = std::min<long long>(
            20, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        ::poll(&fd, 1, static_cast<int>(wait));
    }
}

}  // namespace testsupport
