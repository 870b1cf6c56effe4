// Reading a large clip history: the whole load (regular-file read, depth-bounded strict JSON, records)
// against the JSON library's own unchecked parse of the same text, as the reference.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "store/clips.hpp"

namespace {

// The record count written once to the shared history and checked by BM_LoadClips.
constexpr int kClips = 5000;

const std::filesystem::path& history_dir() {
    // A function-local static runs this lambda once, on first use, so every benchmark reads the
    // same file in one directory.
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "velnor-bench-XXXXXX").string();
        std::filesystem::path made = ::mkdtemp(pattern.data());
        std::vector<store::ClipRecord> clips;
        for (int i = 0; i < kClips; ++i) {
            clips.push_back({"r17000000000" + std::to_string(i),
                             "a dictated sentence of ordinary length, number " + std::to_string(i),
                             std::nullopt, false, std::string("Text Editor"), true, "0:07",
                             1700000000000u + static_cast<std::uint64_t>(i)});
        }
        // Aborting here keeps the later dereferences of read_whole_file from running on a history
        // that was never written.
        if (!store::save_clips(made, clips)) std::abort();
        return made;
    }();
    return dir;
}

void BM_LibraryParseOnly(benchmark::State& state) {
    // The file is read before the timed loop, so only parsing is measured.
    const std::string text = *store::read_whole_file(history_dir() / "clips.json");
    for (auto _ : state) benchmark::DoNotOptimize(velnor::Json::parse(text));
    // Bytes per iteration times iterations lets the framework report throughput comparable across
    // all the parse and load benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryParseOnly)->Unit(benchmark::kMillisecond);

// The reader: event by event, nesting bounded, duplicate keys refused.
void BM_StrictParse(benchmark::State& state) {
    const std::string text = *store::read_whole_file(history_dir() / "clips.json");
    for (auto _ : state) benchmark::DoNotOptimize(velnor::parse_json(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);

// How duplicate keys were refused before, with the library's parse callback: no nesting bound.
void BM_CallbackStrictParse(benchmark::State& state) {
    const std::string text = *store::read_whole_file(history_dir() / "clips.json");
    for (auto _ : state) {
        // Fresh per iteration: one set of keys per open object, innermost last, so each run starts
        // with an empty stack.
        std::vector<std::set<std::string>> seen;
        auto callback = [&](int, velnor::Json::parse_event_t event, velnor::Json& parsed) {
            if (event == velnor::Json::parse_event_t::object_start) seen.emplace_back();
            if (event == velnor::Json::parse_event_t::object_end) seen.pop_back();
            // insert's second is false for a key already in the innermost object; for
            // {"a":1,"a":2} the second "a" makes the callback answer false.
            if (event == velnor::Json::parse_event_t::key)
                return seen.back().insert(parsed.get<std::string>()).second;
            return true;
        };
        benchmark::DoNotOptimize(velnor::Json::parse(text, callback, false));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CallbackStrictParse)->Unit(benchmark::kMillisecond);

void BM_LoadClips(benchmark::State& state) {
    const std::string text = *store::read_whole_file(history_dir() / "clips.json");
    for (auto _ : state) {
        // Times the full path: the file read, the strict parse and building the records.
        auto clips = store::load_clips(history_dir());
        // A short result would otherwise report a fast but meaningless time.
        if (clips.size() != kClips) state.SkipWithError("history not read");
        benchmark::DoNotOptimize(clips);
    }
    // Uses the file's size so this figure lines up with the parse-only ones.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadClips)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
