// The listener's work per event, which sits on the input path of the whole desktop, against the least
// any listener must do (one lock and one queued report).
#include <benchmark/benchmark.h>

#include <mutex>

#include "keywatch/keywatch.hpp"

namespace {

using platform::TapEvent;
using platform::TapEventType;

void BM_ReferenceLockAndQueue(benchmark::State& state) {
    auto queue = std::make_shared<keywatch::Queue<keywatch::KeyEvent>>();
    std::mutex mutex;
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        queue->send({keywatch::Modifiers{}, true, keywatch::Key::K});
        benchmark::DoNotOptimize(queue->try_recv());
    }
}
BENCHMARK(BM_ReferenceLockAndQueue);

// Alternating press and release so the tracked state stays bounded.
void judge(benchmark::State& state, const TapEvent& down, const TapEvent& up) {
    auto queue = std::make_shared<keywatch::Queue<keywatch::KeyEvent>>();
    auto blocking = std::make_shared<keywatch::BlockingSet>();
    blocking->add({keywatch::Modifiers{keywatch::Modifiers::cmd_right}, std::nullopt});
    keywatch::ListenerState listener(queue, blocking);
    bool press = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(listener.handle(press ? down : up));
        benchmark::DoNotOptimize(queue->try_recv());
        press = !press;
    }
}

void BM_JudgeKeyEvent(benchmark::State& state) {
    judge(state, {TapEventType::KeyDown, 0x28, 0, 0, 0}, {TapEventType::KeyUp, 0x28, 0, 0, 0});
}
BENCHMARK(BM_JudgeKeyEvent);

void BM_JudgeRightCommand(benchmark::State& state) {
    judge(state,
          {TapEventType::FlagsChanged, platform::tap_code::command_right, platform::tap_flag::command, 0, 0},
          {TapEventType::FlagsChanged, platform::tap_code::command_right, 0, 0, 0});
}
BENCHMARK(BM_JudgeRightCommand);

}  // namespace

BENCHMARK_MAIN();
