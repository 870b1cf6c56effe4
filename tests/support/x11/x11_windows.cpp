#include "support/x11/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

Display* dpy(void* p) {
    return static_cast<Display*>(p);
}

std::optional<std::string> text_property(Display* d, Window w, const char* name, bool utf8) {
    Atom prop = XInternAtom(d, name, False);
    Atom type = utf8 ? XInternAtom(d, "UTF8_STRING", False) : AnyPropertyType;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        !data) {
        return std::nullopt;
    }
    std::string value(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (actual == None) return std::nullopt;
    return value;
}

std::vector<unsigned long> cardinal_property(Display* d, Window w, const char* name, Atom type) {
    Atom prop = XInternAtom(d, name, False);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (format == 32) {
            const auto* longs = reinterpret_cast<unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        XFree(data);
    }
    return values;
}

XWindowFacts facts_of(Display* d, Window w) {
    XWindowFacts f;
    f.id = w;
    f.role = text_property(d, w, "WM_WINDOW_ROLE", false).value_or("");
    f.title = text_property(d, w, "_NET_WM_NAME", true)
                  .value_or(text_property(d, w, "WM_NAME", false).value_or(""));
    if (auto cls = text_property(d, w, "WM_CLASS", false)) {
        const auto nul = cls->find('\0');
        f.wm_class = nul == std::string::npos ? *cls : cls->substr(nul + 1);
        if (!f.wm_class.empty() && f.wm_class.back() == '\0') f.wm_class.pop_back();
    }
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs)) {
        f.viewable = attrs.map_state == IsViewable;
        f.width = attrs.width;
        f.height = attrs.height;
        f.depth = attrs.depth;
        Window child = 0;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &f.x, &f.y, &child);
    }
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied)) {
        if (hints.flags & PMinSize) f.min_size = std::make_pair(hints.min_width, hints.min_height);
        if (hints.flags & PMaxSize) f.max_size = std::make_pair(hints.max_width, hints.max_height);
    }
    if (XWMHints* wm = XGetWMHints(d, w)) {
        if (wm->flags & InputHint) f.accepts_input = wm->input != 0;
        XFree(wm);
    }
    Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    auto motif_hints = cardinal_property(d, w, "_MOTIF_WM_HINTS", motif);
    if (motif_hints.size() >= 3 && (motif_hints[0] & 2)) f.decorated = motif_hints[2] != 0;
    for (unsigned long atom : cardinal_property(d, w, "_NET_WM_STATE", XA_ATOM)) {
        if (char* name = XGetAtomName(d, atom)) {
            f.net_state.emplace_back(name);
            XFree(name);
        }
    }
    auto user_time = cardinal_property(d, w, "_NET_WM_USER_TIME", XA_CARDINAL);
    if (!user_time.empty()) f.user_time = user_time[0];
    return f;
}

// Windows of other clients come and go between the look at the tree and the look at one of them: such a
// window's facts come out empty, instead of Xlib's default handler ending the whole test.
XErrorHandler& other_errors() {
    static XErrorHandler handler = nullptr;  // the one installed before, Xlib's own at first
    return handler;
}

int ignore_vanished_windows(Display* d, XErrorEvent* event) {
    if (event->error_code == BadWindow || event->error_code == BadDrawable) return 0;
    return other_errors() ? other_errors()(d, event) : 0;
}

}  // namespace

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the X display");
    const XErrorHandler before = XSetErrorHandler(ignore_vanished_windows);
    if (before != ignore_vanished_windows) other_errors() = before;
}

XDisplay::~XDisplay() {
    XCloseDisplay(dpy(display_));
}

std::vector<XWindowFacts> XDisplay::all(int pid) {
    Display* d = dpy(display_);
    XSync(d, False);
    std::vector<XWindowFacts> found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        if (pid > 0) {
            auto pids = cardinal_property(d, children[i], "_NET_WM_PID", XA_CARDINAL);
            if (pids.empty() || static_cast<int>(pids[0]) != pid) continue;
        }
        auto f = facts_of(d, children[i]);
        if (!f.role.empty()) found.push_back(std::move(f));
    }
    if (children) XFree(children);
    return found;
}

std::optional<XWindowFacts> XDisplay::find_by_role(const std::string& role, int pid) {
    for (auto& f : all(pid)) {
        if (f.role == role) return f;
    }
    return std::nullopt;
}

unsigned long XDisplay::focused() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy(display_), &w, &revert);
    return w;
}

void XDisplay::send_close(unsigned long window) {
    Display* d = dpy(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

void XDisplay::unmap(unsigned long window) {
    XUnmapWindow(dpy(display_), window);
    XFlush(dpy(display_));
}

void XDisplay::pointer_move(int x, int y) {
    XTestFakeMotionEvent(dpy(display_), -1, x, y, CurrentTime);
    XFlush(dpy(display_));
}

void XDisplay::button(int number, bool press) {
    XTestFakeButtonEvent(dpy(display_), static_cast<unsigned>(number), press ? True : False, CurrentTime);
    XFlush(dpy(display_));
}

void XDisplay::sync() {
    XSync(dpy(display_), False);
}

std::vector<unsigned long> XDisplay::screen_pixels(int x, int y, int width, int height) {
    Display* d = dpy(display_);
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return pixels;
    pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            pixels.push_back(XGetPixel(image, column, row) & 0xFFFFFF);
    XDestroyImage(image);
    return pixels;
}

}  // namespace testsupport
