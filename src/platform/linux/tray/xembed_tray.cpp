/*
 * Reports whether an XEmbed tray manager owns the default screen's system-tray selection,
 * answering false when there is no display or it is not an X11 one.
 */
#include "platform/linux/tray/xembed_tray.hpp"

#include <gdk/gdkx.h>

#include <string>

namespace platform::indicator {

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    // On screen 0 this is _NET_SYSTEM_TRAY_S0.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

}  // namespace platform::indicator
