// Looks at top-level windows from outside, through a connection of the test's own, as a
// window manager or a user would see them.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.hpp"

namespace testsupport {

struct XWindowFacts {
    unsigned long id = 0;
    std::string role;   // WM_WINDOW_ROLE: the window's label
    std::string title;  // _NET_WM_NAME or WM_NAME
    std::string wm_class;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;  // root coordinates of the inner area
    std::optional<std::pair<int, int>> min_size;
    std::optional<std::pair<int, int>> max_size;
    std::optional<bool> accepts_input;       // WM_HINTS input
    std::optional<bool> decorated;           // _MOTIF_WM_HINTS
    std::vector<std::string> net_state;      // _NET_WM_STATE atoms
    std::vector<std::string> net_type;       // _NET_WM_WINDOW_TYPE atoms
    std::optional<unsigned long> user_time;  // _NET_WM_USER_TIME
    int depth = 0;
};

class XDisplay {
  public:
    XDisplay();  // $DISPLAY; throws std::runtime_error when it cannot be opened
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Windows of a client with this WM_WINDOW_ROLE, top-level or not yet mapped; under a window
    // manager, inside its frames.
    std::optional<XWindowFacts> find_by_role(const std::string& role, int pid = 0);
    std::vector<XWindowFacts> all(int pid = 0);
    // Waits until pred(facts of the window with this role) or the time limit.
    template <class Pred>
    std::optional<XWindowFacts> wait_for(const std::string& role, Pred pred, std::chrono::milliseconds limit,
                                         int pid = 0);

    unsigned long focused();
    // The input focus is on this window or one inside it (a toolkit may focus a child of its own).
    bool focus_within(unsigned long window);
    unsigned long active_window();  // _NET_ACTIVE_WINDOW, as the window manager names it; 0 for none
    bool window_manager_running();  // an EWMH window manager has announced itself
    // A window manager takes new windows in: a probe window mapped is listed in _NET_CLIENT_LIST. A
    // manager that has only just announced itself may still drop a map request, which is then made again.
    bool window_manager_ready(std::chrono::milliseconds limit);
    bool compositing();  // a compositing manager owns the screen
    // The bounding box of the part of a window that takes clicks (its input shape), in its own
    // coordinates.
    std::optional<std::array<int, 4>> input_extents(unsigned long window);
    // _NET_FRAME_EXTENTS: left, right, top, bottom, as the window manager has set them.
    std::optional<std::array<int, 4>> frame_extents(unsigned long window);
    // _NET_WORKAREA of the current desktop: x, y, width, height.
    std::optional<std::array<int, 4>> work_area();
    // WM_STATE as the window manager keeps it: 0 withdrawn, 1 normal, 3 iconic; none before it manages it.
    std::optional<int> wm_state(unsigned long window);
    // _NET_WM_ICON: the images by size, each its ARGB pixels rows top to bottom.
    std::map<std::pair<int, int>, std::vector<unsigned long>> icons(unsigned long window);
    // _NET_ACTIVE_WINDOW asked as a taskbar or dash does when the user picks the window.
    void activate(unsigned long window);
    void send_close(unsigned long window);  // WM_DELETE_WINDOW, as a window manager sends it
    void unmap(unsigned long window);       // what a window manager does when minimising
    void pointer_move(int x, int y);
    void button(int number, bool press);
    void sync();
    // What the screen shows in a rectangle of root coordinates, as 0xRRGGBB per pixel, row by row.
    std::vector<unsigned long> screen_pixels(int x, int y, int width, int height);

  private:
    void* display_;
};

// Each look walks the server's window tree or drains its events: polled less often than plain state.
constexpr std::chrono::milliseconds kXPoll{20};

// A desktop background of one colour over the whole screen, as a file manager draws one: a window of
// the desktop type, which window managers keep below all others and never focus.
class DesktopBackdrop {
  public:
    explicit DesktopBackdrop(unsigned long rgb);
    ~DesktopBackdrop();
    DesktopBackdrop(const DesktopBackdrop&) = delete;
    DesktopBackdrop& operator=(const DesktopBackdrop&) = delete;
    // Waits until it shows.
    bool shown(std::chrono::milliseconds limit);
    // Waits for a press of a mouse button on the backdrop, at these root coordinates.
    bool clicked_at(int x, int y, std::chrono::milliseconds limit);

  private:
    void* display_;
    unsigned long window_ = 0;
};

template <class Pred>
std::optional<XWindowFacts> XDisplay::wait_for(const std::string& role, Pred pred,
                                               std::chrono::milliseconds limit, int pid) {
    std::optional<XWindowFacts> last;
    wait_until(
        [&] {
            last = find_by_role(role, pid);
            return last && pred(*last);
        },
        limit, kXPoll);
    if (last && pred(*last)) return last;
    return std::nullopt;
}

}  // namespace testsupport
