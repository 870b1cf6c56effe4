// The whole rewrite of a 10,000-clip history (save_clips: serialising, the synced temporary file and the
// rename), against its reference in the same run: the same bytes written by write_atomic alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "clip_history.hpp"
#include "common/atomic_file.hpp"
#include "store/clips.hpp"

namespace {

namespace fs = std::filesystem;

struct Dir {
    fs::path path;
    Dir() {
        std::string pattern = (fs::temp_directory_path() / "velnor-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void BM_SaveClips(benchmark::State& state) {
    const Dir dir;
    const auto clips = bench::clip_history(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        if (!store::save_clips(dir.path, clips)) state.SkipWithError("clips.json could not be written");
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir.path / "clips.json"));
}
BENCHMARK(BM_SaveClips)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_WriteAtomicOnly(benchmark::State& state) {
    const Dir dir;
    const std::string text =
        store::clips_file_text(bench::clip_history(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        if (!velnor::write_atomic(dir.path / "clips.json", text)) state.SkipWithError("the write failed");
    }
    state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_WriteAtomicOnly)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
