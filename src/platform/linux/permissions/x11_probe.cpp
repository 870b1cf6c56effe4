/*
 * Answers the accessibility and screen-capture queries by opening a new connection to the default
 * X display for each call and testing what that display offers. Accessibility needs XTEST and
 * XInput at version 2 or later; screen capture needs one readable pixel of the root window. Each
 * connection closes as its call returns.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include <memory>

#include "platform/linux/permissions/linux_permissions.hpp"

namespace platform {

namespace {

struct DisplayClose {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

DisplayPtr open_display() {
    return DisplayPtr(XOpenDisplay(nullptr));
}

}  // namespace

bool LinuxPermissions::accessibility_trusted() {
    DisplayPtr display = open_display();
    if (!display) return false;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display.get(), "XTEST", &opcode, &event, &error)) return false;
    if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error)) return false;
    // The call sends the version this code asks for, 2.0; the variables come back holding the
    // server's version, which must have major version 2 or more.
    int major = 2, minor = 0;
    return XIQueryVersion(display.get(), &major, &minor) == Success && major >= 2;
}

bool LinuxPermissions::screen_capture_allowed() {
    DisplayPtr display = open_display();
    if (!display) return false;
    // A 1×1 read at the origin is the smallest test: if it succeeds, the pixels are readable.
    XImage* image =
        XGetImage(display.get(), DefaultRootWindow(display.get()), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    XDestroyImage(image);
    return true;
}

}  // namespace platform
