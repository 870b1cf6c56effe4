/*
 * Names the application in front on the X11 display, using a connection that lives only for the
 * call. The window is taken from the root's _NET_ACTIVE_WINDOW, or else from the input focus. The
 * code climbs from that window to the nearest ancestor that carries a WM_CLASS. It then asks
 * application_name for the localized desktop entry name, and falls back to the class or instance
 * string when no entry is found.
 */
#include "platform/linux/front_window/x11_front_application.hpp"

#include "platform/linux/front_window/desktop_entry.hpp"
#include "platform/linux/x11/display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform {
namespace {

std::optional<Window> active_window(const x11::Display& display) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for a single 32-bit item from offset 0 without deleting the property.
    const int status =
        XGetWindowProperty(display.get(), display.root(), x11::atom(display, "_NET_ACTIVE_WINDOW"), 0, 1,
                           False, XA_WINDOW, &type, &format, &count, &after, &data);
    std::optional<Window> window;
    // A missing property still returns Success, but with type None and no items, so every field is
    // checked.
    if (status == Success && type == XA_WINDOW && format == 32 && count == 1 && data) {
        // Xlib hands format-32 data back as an array of longs, whatever the server's word size,
        // hence the unsigned long read.
        const Window value = *reinterpret_cast<const unsigned long*>(data);
        // A value of 0 means no window is active.
        if (value != 0) window = value;
    }
    if (data) XFree(data);
    return window;
}

std::optional<Window> focus_window(const x11::Display& display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display.get(), &focus, &revert);
    // None, PointerRoot and the root itself name no client window, so there is nothing to look up.
    if (focus == None || focus == PointerRoot || focus == display.root()) return std::nullopt;
    return focus;
}

struct WmClass {
    std::string instance;
    std::string klass;
};

// The window's WM_CLASS, or that of the nearest ancestor below the root that has one.
std::optional<WmClass> wm_class_of(const x11::Display& display, Window window) {
    x11::ErrorTrap trap(display);  // the window may be gone by now
    // The depth cap bounds the walk. The focus often sits on a child window that has no WM_CLASS
    // of its own.
    for (int depth = 0; window != 0 && window != display.root() && depth < 64; ++depth) {
        XClassHint hint{};
        if (XGetClassHint(display.get(), window, &hint)) {
            WmClass found{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            // A hint whose strings are both empty counts as none, and the walk continues upward.
            if (!found.instance.empty() || !found.klass.empty()) return found;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        // If the query fails, for example because the window is gone, the walk stops. The child
        // list is not needed and is freed at once.
        if (!XQueryTree(display.get(), window, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        window = parent;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> x11_front_application_name() {
    auto opened = x11::Display::open();
    if (!opened) return std::nullopt;
    const x11::Display& display = opened.value();
    auto window = active_window(display);
    if (!window) window = focus_window(display);
    if (!window) return std::nullopt;
    const auto wm_class = wm_class_of(display, *window);
    if (!wm_class) return std::nullopt;
    if (auto name =
            application_name(wm_class->instance, wm_class->klass, application_dirs(), messages_locale())) {
        return name;
    }
    // The class (for example "Firefox") is preferred to the instance when both are set.
    const std::string& fallback = wm_class->klass.empty() ? wm_class->instance : wm_class->klass;
    return fallback;
}

}  // namespace platform
