// Drags files onto a window as another X client would, for tests outside C++:
//   velnor_test_xdnd_drop WINDOW FILE...
// It hovers over the window's centre, prints "hovering" once the window accepts the files,
// drops them when a line arrives on its input, and ends with 0 once the window took them.
#include <X11/Xlib.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "support/x11/x11_dnd.hpp"

namespace {

using namespace std::chrono_literals;

bool centre_of(unsigned long window, int& x, int& y) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XWindowAttributes a{};
    Window child = 0;
    const bool ok =
        XGetWindowAttributes(d, window, &a) &&
        XTranslateCoordinates(d, window, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
    XCloseDisplay(d);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WINDOW FILE...\n", argv[0]);
        return 2;
    }
    const unsigned long window = std::strtoul(argv[1], nullptr, 0);
    std::vector<std::filesystem::path> files(argv + 2, argv + argc);
    int x = 0, y = 0;
    if (!centre_of(window, x, y)) {
        std::fprintf(stderr, "no window %s\n", argv[1]);
        return 1;
    }
    testsupport::XdndSource drag(files);
    if (!drag.hover(window, x, y, 60s)) {
        std::fprintf(stderr, "the window refused the files\n");
        return 1;
    }
    std::cout << "hovering" << std::endl;
    // Until the word to drop comes, the window may still ask for the files.
    for (pollfd in{0, POLLIN, 0}; ::poll(&in, 1, 0) == 0;) drag.serve(50ms);
    if (!drag.drop(60s)) {
        std::fprintf(stderr, "the drop did not finish\n");
        return 1;
    }
    return 0;
}
