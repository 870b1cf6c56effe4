// Typing speed into a GTK entry, until the entry holds the whole text: text in the keyboard layout,
// against xdotool typing it into the same entry in the same run, and text that needs spare key codes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "inject/inject.hpp"
#include "platform/linux/keystrokes/xtest_keystrokes.hpp"
#include "support/x11/x11_test_support.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kLayoutText = std::string(100, 'a').replace(1, 1, "b");

std::string spare_key_text() {
    std::string text;
    for (int i = 0; i < 100; ++i) text += (i % 2) ? "\u65E5" : "\u00E9";
    return text;
}

// The entry's text as it reports it after each change (hexadecimal UTF-8).
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// `type` types the text; the time runs until the entry holds all of it.
template <class Type>
void type_into_entry(benchmark::State& state, const std::string& text, std::size_t characters, Type type) {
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
        if (!type(text)) {
            state.SkipWithError("typing failed");
            return;
        }
        std::string seen;
        while (seen != text && (line = target.read_line(10s))) {
            if (line->rfind("text ", 0) == 0) seen = from_hex(line->substr(5));
        }
        if (seen != text) {
            state.SkipWithError("the entry did not receive the text as sent");
            return;
        }
    }
    state.counters["chars_per_s"] =
        benchmark::Counter(static_cast<double>(characters * state.iterations()), benchmark::Counter::kIsRate);
}

bool ours(const std::string& text) {
    return static_cast<bool>(inject::type_text(text, platform::open_x11_keystrokes));
}

// xdotool with no pause between keys. (It does not deliver the spare-key text intact, with or without
// its default pause, so that text has our layout typing as its reference.)
bool xdotool(const std::string& text) {
    return std::system(("xdotool type --delay 0 '" + text + "'").c_str()) == 0;
}

void BM_TypeLayoutText(benchmark::State& state) {
    type_into_entry(state, kLayoutText, 100, ours);
}
BENCHMARK(BM_TypeLayoutText)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_XdotoolLayoutText(benchmark::State& state) {
    type_into_entry(state, kLayoutText, 100, xdotool);
}
BENCHMARK(BM_XdotoolLayoutText)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_TypeSpareKeyText(benchmark::State& state) {
    type_into_entry(state, spare_key_text(), 100, ours);
}
BENCHMARK(BM_TypeSpareKeyText)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
