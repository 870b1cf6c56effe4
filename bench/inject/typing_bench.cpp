// Typing speed into a GTK entry: text in the keyboard layout against text that needs spare key codes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "inject/inject.hpp"
#include "platform/linux/keystrokes/xtest_keystrokes.hpp"
#include "x11support/x11_test_support.hpp"

namespace {

using namespace std::chrono_literals;

void type_into_entry(benchmark::State& state, const std::string& text, std::size_t characters) {
    std::vector<std::unique_ptr<x11test::Child>> targets;  // stopped after the timed loop
    for (auto _ : state) {
        state.PauseTiming();
        targets.push_back(std::make_unique<x11test::Child>(
            std::vector<std::string>{TYPING_TARGET},
            std::vector<std::string>{"GTK_IM_MODULE=gtk-im-context-simple", "NO_AT_BRIDGE=1"}));
        x11test::Child& target = *targets.back();
        std::optional<std::string> line;
        while ((line = target.read_line(10s)) && *line != "ready") {
        }
        if (!line) {
            state.SkipWithError("the typing target did not start");
            return;
        }
        state.ResumeTiming();
        if (!inject::type_text(text, platform::open_x11_keystrokes)) {
            state.SkipWithError("typing failed");
            return;
        }
        // Until the entry reports the last character.
        std::size_t seen = 0;
        while ((line = target.read_line(10s)) && ++seen < characters) {
        }
    }
    state.counters["chars_per_s"] =
        benchmark::Counter(static_cast<double>(characters * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TypeLayoutText(benchmark::State& state) {
    type_into_entry(state, std::string(100, 'a').replace(1, 1, "b"), 100);
}
BENCHMARK(BM_TypeLayoutText)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TypeSpareKeyText(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += (i % 2) ? "\u65E5" : "\u00E9";
    type_into_entry(state, text, 100);
}
BENCHMARK(BM_TypeSpareKeyText)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
