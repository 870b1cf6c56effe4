/*
 * Inspects and drives windows on the X display for tests. XDisplay opens its own connection and
 * installs an error handler that drops BadWindow and BadDrawable errors and passes others to the
 * handler installed before it. Its queries read properties through text_property and
 * cardinal_property, and all() walks the tree to gather XWindowFacts for windows that carry
 * WM_WINDOW_ROLE. Other members act as a pager, a user or a client would: EWMH messages to the
 * root, XTest pointer events, unmapping and close requests. DesktopBackdrop maps a full-screen
 * desktop-type window and reports clicks on it.
 */
#include "support/x11/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {

namespace {

Display* dpy(void* p) {
    return static_cast<Display*>(p);
}

// The length is counted in 32-bit units, so at most 16384 bytes are read and longer values are
// cut. With utf8 set, only a UTF8_STRING property matches.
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
    // For 8-bit text the item count equals the byte count. NULs inside the value, as in WM_CLASS,
    // stay in the string.
    std::string value(reinterpret_cast<char*>(data), count);
    XFree(data);
    // A missing property comes back with actual type None.
    if (actual == None) return std::nullopt;
    return value;
}

// Only format-32 replies are kept, each item as the unsigned long Xlib delivers. A missing
// property or a type mismatch gives an empty vector. longest counts 32-bit items.
std::vector<unsigned long> cardinal_property(Display* d, Window w, const char* name, Atom type,
                                             long longest = 1024) {
    Atom prop = XInternAtom(d, name, False);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(d, w, prop, 0, longest, False, type, &actual, &format, &count, &after, &data) ==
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
    // Prefers the UTF-8 _NET_WM_NAME, then WM_NAME, then empty. value_or evaluates its argument
    // first, so WM_NAME is read in every case.
    f.title = text_property(d, w, "_NET_WM_NAME", true)
                  .value_or(text_property(d, w, "WM_NAME", false).value_or(""));
    // WM_CLASS holds the instance name and the class, each ending in NUL; "xterm\0XTerm\0" gives
    // "XTerm". Without a NUL, the whole value is used.
    if (auto cls = text_property(d, w, "WM_CLASS", false)) {
        const auto nul = cls->find('\0');
        f.wm_class = nul == std::string::npos ? *cls : cls->substr(nul + 1);
        if (!f.wm_class.empty() && f.wm_class.back() == '\0') f.wm_class.pop_back();
    }
    XWindowAttributes attrs{};
    // If the window has vanished, the call fails and these fields keep their defaults.
    if (XGetWindowAttributes(d, w, &attrs)) {
        f.viewable = attrs.map_state == IsViewable;
        f.width = attrs.width;
        f.height = attrs.height;
        f.depth = attrs.depth;
        Window child = 0;
        // Translating the origin to the root gives an absolute position, even inside a frame.
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &f.x, &f.y, &child);
    }
    XSizeHints hints{};
    long supplied = 0;
    // Sizes are copied only when the hint flags say they are present.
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
    // Motif hints keep their flags in item 0; the value 2 there says the decorations field in item
    // 2 is valid. decorated is set only then.
    if (motif_hints.size() >= 3 && (motif_hints[0] & 2)) f.decorated = motif_hints[2] != 0;
    const auto atom_names = [&](const char* property) {
        std::vector<std::string> names;
        for (unsigned long atom : cardinal_property(d, w, property, XA_ATOM)) {
            if (char* name = XGetAtomName(d, atom)) {
                names.emplace_back(name);
                XFree(name);
            }
        }
        return names;
    };
    f.net_state = atom_names("_NET_WM_STATE");
    f.net_type = atom_names("_NET_WM_WINDOW_TYPE");
    auto user_time = cardinal_property(d, w, "_NET_WM_USER_TIME", XA_CARDINAL);
    if (!user_time.empty()) f.user_time = user_time[0];
    return f;
}

// Windows of other clients come and go between the look at the tree and the look at one of them: such a
// window's facts come out empty, instead of Xlib's default handler ending the whole test.
XErrorHandler& other_errors() {
    // A function-local static shared by every XDisplay, holding the handler that was replaced.
    static XErrorHandler handler = nullptr;  // the one installed before, Xlib's own at first
    return handler;
}

// A client message about `window` with one value and the time, sent to `to`.
void send_message(Display* d, Window to, Window window, const char* type, long value, long mask) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = value;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, to, False, mask, &event);
    XFlush(d);
}

int ignore_vanished_windows(Display* d, XErrorEvent* event) {
    if (event->error_code == BadWindow || event->error_code == BadDrawable) return 0;
    // Other errors go to the earlier handler, or are dropped when none was recorded.
    return other_errors() ? other_errors()(d, event) : 0;
}

}  // namespace

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the X display");
    const XErrorHandler before = XSetErrorHandler(ignore_vanished_windows);
    // A second XDisplay finds ignore_vanished_windows already installed. Recording it would make
    // the handler forward errors to itself without end.
    if (before != ignore_vanished_windows) other_errors() = before;
}

XDisplay::~XDisplay() {
    XCloseDisplay(dpy(display_));
}

namespace {

// A client's windows are the root's children, or one level or two down in a window manager's frames.
void collect_clients(Display* d, Window parent_window, int pid, int depth, std::vector<XWindowFacts>& found) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, parent_window, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
        if (!text_property(d, children[i], "WM_WINDOW_ROLE", false)) {
            if (depth < 2) collect_clients(d, children[i], pid, depth + 1, found);
            continue;
        }
        if (pid > 0) {
            auto pids = cardinal_property(d, children[i], "_NET_WM_PID", XA_CARDINAL);
            if (pids.empty() || static_cast<int>(pids[0]) != pid) continue;
        }
        found.push_back(facts_of(d, children[i]));
    }
    // XQueryTree's child list is allocated by Xlib and must be freed.
    if (children) XFree(children);
}

}  // namespace

std::vector<XWindowFacts> XDisplay::all(int pid) {
    Display* d = dpy(display_);
    // Syncing first lets errors from earlier requests reach the previous handler rather than the
    // silent one.
    XSync(d, False);
    // A window may go away while it is looked at.
    int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::vector<XWindowFacts> found;
    collect_clients(d, DefaultRootWindow(d), pid, 0, found);
    // Syncs again before restoring the handler, so every error from the walk is swallowed.
    XSync(d, False);
    XSetErrorHandler(previous);
    return found;
}

std::optional<XWindowFacts> XDisplay::find_by_role(const std::string& role, int pid) {
    // Returns the first match in tree order.
    for (auto& f : all(pid)) {
        if (f.role == role) return f;
    }
    return std::nullopt;
}

// Returns the raw focus value, which may be None or PointerRoot rather than a window.
unsigned long XDisplay::focused() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy(display_), &w, &revert);
    return w;
}

unsigned long XDisplay::active_window() {
    Display* d = dpy(display_);
    const auto active = cardinal_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active.empty() ? 0 : active[0];
}

// The root names a window that must itself carry _NET_SUPPORTING_WM_CHECK. A property left behind
// by a window manager that has exited points at a window that is gone, and its empty read gives
// false.
bool XDisplay::window_manager_running() {
    Display* d = dpy(display_);
    const auto check = cardinal_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return !check.empty() && !cardinal_property(d, check[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

bool XDisplay::window_manager_ready(std::chrono::milliseconds limit) {
    Display* d = dpy(display_);
    // A 10x10 probe is mapped again every second until it appears in _NET_CLIENT_LIST or the limit
    // passes. It is destroyed in either case.
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    const auto managed = [&] {
        for (unsigned long w : cardinal_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW))
            if (w == probe) return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + limit;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < end) {
        XMapWindow(d, probe);
        XFlush(d);
        ready = wait_until(managed, std::chrono::milliseconds(1000), kXPoll);
    }
    XDestroyWindow(d, probe);
    // The sync makes sure the probe's destruction has reached the server before returning.
    XSync(d, False);
    return ready;
}

bool XDisplay::compositing() {
    Display* d = dpy(display_);
    // A compositing manager owns _NET_WM_CM_S followed by the screen number, e.g. _NET_WM_CM_S0.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

// Returns the bounding box of the input shape as x, y, width, height. Rectangles (0,0,10,10) and
// (20,5,5,5) give {0, 0, 25, 10}. A null result gives nullopt.
std::optional<std::array<int, 4>> XDisplay::input_extents(unsigned long window) {
    Display* d = dpy(display_);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, window, ShapeInput, &count, &ordering);
    if (!rects) return std::nullopt;
    // These sentinels lie beyond any 16-bit X coordinate, so the first rectangle replaces them.
    int left = 1 << 30, top = 1 << 30, right = -(1 << 30), bottom = -(1 << 30);
    for (int i = 0; i < count; ++i) {
        left = std::min(left, static_cast<int>(rects[i].x));
        top = std::min(top, static_cast<int>(rects[i].y));
        right = std::max(right, rects[i].x + static_cast<int>(rects[i].width));
        bottom = std::max(bottom, rects[i].y + static_cast<int>(rects[i].height));
    }
    XFree(rects);
    // With no rectangles the sentinels were never replaced, so the result is all zeros.
    if (count == 0) return std::array<int, 4>{0, 0, 0, 0};
    return std::array<int, 4>{left, top, right - left, bottom - top};
}

DesktopBackdrop::DesktopBackdrop(unsigned long rgb) : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the X display");
    Display* d = dpy(display_);
    const int screen = DefaultScreen(d);
    // Covers the whole default screen, with rgb used as the background pixel value.
    window_ =
        XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                            static_cast<unsigned>(DisplayHeight(d, screen)), 0, 0, rgb);
    Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    XChangeProperty(d, window_, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&desktop), 1);
    XWMHints hints{};
    hints.flags = InputHint;
    // A False input hint asks the window manager not to give this window focus.
    hints.input = False;
    XSetWMHints(d, window_, &hints);
    // Selecting ButtonPressMask queues the presses that clicked_at checks.
    XSelectInput(d, window_, ButtonPressMask);
    XMapWindow(d, window_);
    XFlush(d);
}

DesktopBackdrop::~DesktopBackdrop() {
    XDestroyWindow(dpy(display_), window_);
    XCloseDisplay(dpy(display_));
}

bool DesktopBackdrop::clicked_at(int x, int y, std::chrono::milliseconds limit) {
    Display* d = dpy(display_);
    return wait_until(
        [&] {
            XEvent event;
            // Removes every queued press; presses at other root positions are consumed and not
            // seen again.
            while (XCheckWindowEvent(d, window_, ButtonPressMask, &event)) {
                if (event.xbutton.x_root == x && event.xbutton.y_root == y) return true;
            }
            return false;
        },
        limit, kXPoll);
}

bool DesktopBackdrop::shown(std::chrono::milliseconds limit) {
    Display* d = dpy(display_);
    return wait_until(
        [&] {
            XWindowAttributes attrs{};
            return XGetWindowAttributes(d, window_, &attrs) && attrs.map_state == IsViewable;
        },
        limit, kXPoll);
}

// Climbs from the focus window through its parents. It is true when `window` is the focus or one
// of its ancestors below the root.
bool XDisplay::focus_within(unsigned long window) {
    Display* d = dpy(display_);
    Window w = focused();
    // None and PointerRoot are focus values, not windows, and end the climb.
    while (w != None && w != PointerRoot && w != DefaultRootWindow(d)) {
        if (w == window) return true;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        w = parent;
    }
    return false;
}

void XDisplay::send_close(unsigned long window) {
    Display* d = dpy(display_);
    // Puts WM_DELETE_WINDOW in data.l[0] and sends it to the window's creator; the client decides
    // whether to close.
    send_message(d, window, window, "WM_PROTOCOLS", static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False)),
                 NoEventMask);
}

std::optional<std::array<int, 4>> XDisplay::frame_extents(unsigned long window) {
    const auto v = cardinal_property(dpy(display_), window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    // The EWMH order is left, right, top, bottom.
    if (v.size() < 4) return std::nullopt;
    return std::array<int, 4>{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                              static_cast<int>(v[3])};
}

std::optional<std::array<int, 4>> XDisplay::work_area() {
    Display* d = dpy(display_);
    const auto v = cardinal_property(d, DefaultRootWindow(d), "_NET_WORKAREA", XA_CARDINAL);
    const auto current = cardinal_property(d, DefaultRootWindow(d), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    // _NET_WORKAREA holds four values per desktop, so desktop 2 reads items 8 to 11. Without
    // _NET_CURRENT_DESKTOP, desktop 0 is used.
    const std::size_t at = 4 * (current.empty() ? 0 : current[0]);
    if (v.size() < at + 4) return std::nullopt;
    return std::array<int, 4>{static_cast<int>(v[at]), static_cast<int>(v[at + 1]), static_cast<int>(v[at + 2]),
                              static_cast<int>(v[at + 3])};
}

std::optional<int> XDisplay::wm_state(unsigned long window) {
    Display* d = dpy(display_);
    const Atom state = XInternAtom(d, "WM_STATE", False);
    // WM_STATE is typed by its own atom. Its first item is the ICCCM state: 0 withdrawn, 1 normal,
    // 3 iconic.
    const auto v = cardinal_property(d, window, "WM_STATE", state);
    if (v.empty()) return std::nullopt;
    return static_cast<int>(v[0]);
}

std::map<std::pair<int, int>, std::vector<unsigned long>> XDisplay::icons(unsigned long window) {
    // Each icon is its width, its height, then width*height pixels; up to 1 << 22 items are read.
    // For example, [2,1,p,q,1,1,r] yields {2,1} with [p,q] and {1,1} with [r]. A repeated size
    // keeps the later icon.
    const auto v = cardinal_property(dpy(display_), window, "_NET_WM_ICON", XA_CARDINAL, 1L << 22);
    std::map<std::pair<int, int>, std::vector<unsigned long>> found;
    for (std::size_t at = 0; at + 2 <= v.size();) {
        const auto width = v[at], height = v[at + 1];
        // Parsing stops at a zero size or at pixels that would run past the end. The loop
        // condition keeps the subtraction from going below zero.
        if (width == 0 || height == 0 || v.size() - at - 2 < width * height) break;
        found[{static_cast<int>(width), static_cast<int>(height)}] =
            std::vector<unsigned long>(v.begin() + static_cast<long>(at + 2),
                                       v.begin() + static_cast<long>(at + 2 + width * height));
        at += 2 + width * height;
    }
    return found;
}

void XDisplay::activate(unsigned long window) {
    Display* d = dpy(display_);
    // From a pager or taskbar: the user's own choice.
    send_message(d, DefaultRootWindow(d), window, "_NET_ACTIVE_WINDOW", 2,
                 SubstructureRedirectMask | SubstructureNotifyMask);
}

void XDisplay::unmap(unsigned long window) {
    XUnmapWindow(dpy(display_), window);
    XFlush(dpy(display_));
}

void XDisplay::pointer_move(int x, int y) {
    // Screen -1 means the pointer's current screen; x and y are absolute.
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
    // If XGetImage fails, the result is an empty vector.
    if (!image) return pixels;
    pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            pixels.push_back(XGetPixel(image, column, row) & 0xFFFFFF);
    XDestroyImage(image);
    return pixels;
}

}  // namespace testsupport
