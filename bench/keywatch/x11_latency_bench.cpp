// From an XTest press of right Command to the manager's try_recv, against one X round trip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "keywatch/keywatch.hpp"
#include "platform/linux/keyboard_tap/x11_keyboard_tap.hpp"
#include "support/x11/x11_test_support.hpp"

#include <X11/Xlib.h>

namespace {

// Each pass sends XNoOp and waits in XSync for the server's reply, so one iteration is one X round
// trip, the floor the press-to-report time is compared with.
void BM_XRoundTrip(benchmark::State& state) {
    ::Display* display = XOpenDisplay(nullptr);
    if (!display) {
        state.SkipWithError("no X display");
        return;
    }
    for (auto _ : state) {
        XNoOp(display);
        XSync(display, False);
    }
    XCloseDisplay(display);
}
BENCHMARK(BM_XRoundTrip)->UseRealTime();

// Only the press up to its report is timed.
void BM_XTestPressToTryRecv(benchmark::State& state) {
    auto manager = keywatch::HotkeyManager::new_with_blocking(platform::x11_keyboard_tap_factory());
    if (!manager) {
        state.SkipWithError(manager.error().text().c_str());
        return;
    }
    (void)manager.value().register_hotkey(
        {keywatch::Modifiers{keywatch::Modifiers::cmd_right}, std::nullopt});
    x11test::FakeInput input;
    for (auto _ : state) {
        // Super_R is pressed as right Command, the key the registered hotkey watches.
        input.down("Super_R");
        while (!manager.value().try_recv()) std::this_thread::yield();
        // The release is sent untimed, and its report is drained too, so the next iteration's wait
        // cannot end on this release instead of the new press.
        state.PauseTiming();
        input.up("Super_R");
        while (!manager.value().try_recv()) std::this_thread::yield();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_XTestPressToTryRecv)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
