// The cost of one get_settings (read, parse, render the view), against reading the same file alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core_commands.hpp"

namespace {

// Builds the settings directory once per process: the function-local static runs the lambda on the
// first call only, so both benchmarks read the same file. mkdtemp fills in the XXXXXX in place,
// which is why the pattern is kept in a mutable string.
std::filesystem::path prepared_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "velnor-bench-XXXXXX").string();
        std::filesystem::path made = ::mkdtemp(pattern.data());
        app::settings::Settings s;
        s.dictationHotkey = "\u2325 Space";
        s.telemetryEnabled = true;
        s.installId = app::settings::new_uuid_v4();
        s.runOnStartup = false;
        (void)app::settings::update(made, [&](app::settings::Settings& stored) { stored = s; });
        return made;
    }();
    return dir;
}

void BM_ReadFileOnly(benchmark::State& state) {
    const auto path = prepared_dir() / "settings.json";
    // Each iteration reopens the file and copies all of it into a string, giving the baseline that
    // get_settings is measured against.
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        benchmark::DoNotOptimize(text.str());
    }
}
BENCHMARK(BM_ReadFileOnly);

void BM_GetSettings(benchmark::State& state) {
    const app::settings::ConfigDir dir = prepared_dir();
    for (auto _ : state) {
        auto view = app::get_settings(dir);
        // Rendering to compact text sits inside the timed loop, so this figure covers the read,
        // the parse and the render.
        benchmark::DoNotOptimize(velnor::to_compact(view.value()));
    }
}
BENCHMARK(BM_GetSettings);

}  // namespace

BENCHMARK_MAIN();
