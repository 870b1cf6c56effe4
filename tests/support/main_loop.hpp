// Runs the GLib main loop of the test's own thread until a condition holds or the limit
// passes; for results that arrive through the main loop (GTK, web views).
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace testsupport {

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
