// Import costs: decoding plus conversion of ten-minute files against the ffmpeg command line doing the
// same in one process run, chunk cutting of an hour, and the full rewrite of a 10,000-clip history.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "audio/audio.hpp"
#include "import/import.hpp"
#include "store/clips.hpp"

namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// Ten minutes of looped espeak-ng speech, 44.1 kHz stereo, made once per run.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "velnor-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        const fs::path d = tmpl;
        run("espeak-ng -w '" + (d / "speech.wav").string() +
            "' 'Importing a long recording means decoding all of it before the first chunk is transcribed.'");
        for (const char* ext : {"mp3", "m4a"}) {
            run("ffmpeg -nostdin -v error -y -stream_loop -1 -i '" + (d / "speech.wav").string() +
                "' -t 600 -ar 44100 -ac 2 " + (std::string(ext) == "mp3" ? "-c:a libmp3lame" : "-c:a aac") +
                " '" + (d / ("long." + std::string(ext))).string() + "'");
        }
        return d;
    }();
    return dir;
}

void BM_DecodeAndConvert(benchmark::State& state, const char* ext) {
    const fs::path file = work_dir() / ("long." + std::string(ext));
    std::size_t samples = 0;
    for (auto _ : state) {
        auto decoded = importer::decode_file(file);
        if (!decoded) {
            state.SkipWithError(decoded.error().c_str());
            return;
        }
        const auto mono = audio::process_raw(decoded->samples, decoded->channels, decoded->rate);
        samples = mono.size();
        benchmark::DoNotOptimize(mono.data());
    }
    state.counters["samples_16k"] = static_cast<double>(samples);
}

// The reference: ffmpeg decoding and resampling the same file to 16 kHz mono f32 on a pipe.
void BM_FfmpegCommandLine(benchmark::State& state, const char* ext) {
    const std::string command = "ffmpeg -nostdin -v error -i '" +
                                (work_dir() / ("long." + std::string(ext))).string() +
                                "' -ac 1 -ar 16000 -f f32le -";
    std::size_t bytes = 0;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("popen failed");
            return;
        }
        std::vector<char> buf(1 << 16);
        bytes = 0;
        std::size_t n = 0;
        while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) bytes += n;
        ::pclose(pipe);
    }
    state.counters["samples_16k"] = static_cast<double>(bytes / 4);
}

BENCHMARK_CAPTURE(BM_DecodeAndConvert, mp3, "mp3")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FfmpegCommandLine, mp3, "mp3")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_DecodeAndConvert, m4a, "m4a")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FfmpegCommandLine, m4a, "m4a")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ChunkBoundsOneHour(benchmark::State& state) {
    std::vector<float> samples(16'000u * 3600);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    std::size_t chunks = 0;
    for (auto _ : state) {
        const auto list = importer::chunk_bounds(samples, 16000);
        chunks = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkBoundsOneHour)->Unit(benchmark::kMillisecond);

// Every change of the history rewrites the whole file.
void BM_SaveClips(benchmark::State& state) {
    const fs::path dir = work_dir() / "data";
    std::vector<store::ClipRecord> clips;
    for (int i = 0; i < state.range(0); ++i) {
        clips.push_back({"r17000000000" + std::to_string(100000000 + i),
                         "A dictated sentence of ordinary length, with a comma and a full stop.",
                         i % 3 == 0 ? std::optional<std::string>("a dictated sentence of ordinary length um")
                                    : std::nullopt,
                         false, i % 2 ? std::optional<std::string>("Firefox") : std::nullopt, true, "0:07",
                         1700000000000u + static_cast<std::uint64_t>(i)});
    }
    for (auto _ : state) store::save_clips(dir, clips);
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / "clips.json"));
}
BENCHMARK(BM_SaveClips)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    return 0;
}
