// Import costs against the ffmpeg command line, timed in the same run.
//
//   import_bench [--minutes 10,60,120] [--repeat N] [--timeout SECONDS] [--micro]
//
// For each length (minutes, default 10,60,120) it makes a 44.1 kHz stereo MP3 and M4A file from sox
// noise and tones (encoded once for 10 minutes by ffmpeg, longer files by copying that stream), in a
// temporary directory that is removed at the end. Then, each in a process of its own:
//   decode  one pass of our decoding + conversion to 16 kHz mono, as an import reads the file, against
//           `ffmpeg -i f -ac 1 -ar 16000 -f f32le -` (wall time and peak resident memory of both)
//   import  the whole import (decode, convert, chunk, transcribe) on the generated speech model:
//           wall time against the same ffmpeg command, and peak resident memory above the idle process
//           (the model loaded) against the size of the file's 16 kHz samples
// Each figure is the best of --repeat runs (default 3), ours and the reference taking turns, and is
// printed with its reference and the ratio. A process that outlives --timeout seconds
// (default 1200) is killed and reported. --micro also runs the Google benchmarks below (chunk cutting
// of an hour, the rewrite of a 10,000-clip history); their own --benchmark_* flags pass through.
// Exit status: 0 when everything ran, 1 when one of our runs failed or timed out, 2 when the reference
// tools (ffmpeg, sox) could not make the files or run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/child_figures.hpp"
#include "import/import.hpp"
#include "store/clips.hpp"
#include "transcribe/transcribe.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kModel = fs::path(VELNOR_FIXTURE_DIR) / "speech" / "model";

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string quoted(const fs::path& p) {
    return std::string("'").append(p.string()).append("'");
}

// ---- Files ------------------------------------------------------------------------------------------

struct TempDir : benchsupport::TempDir {
    TempDir() : benchsupport::TempDir("velnor-import-bench") {}
};

// Ten minutes of pink noise on the left and a sweeping tone on the right, with a short quiet stretch
// every 20 s, so chunk cutting has pauses to find.
bool make_base(const fs::path& dir, const std::string& ext) {
    const fs::path wav = dir / "base.wav";
    if (!fs::exists(wav) && !run("sox -q -n -r 44100 -c 2 -b 16 " + quoted(wav) +
                                 " synth 600 pinknoise sine 200-800 tremolo 0.05 90 vol 0.3")) {
        return false;
    }
    const std::string codec = ext == "mp3" ? "-c:a libmp3lame -b:a 48k" : "-c:a aac -b:a 64k";
    return run("ffmpeg -nostdin -v error -y -i " + quoted(wav) + " " + codec + " " +
               quoted(dir / ("10." + ext)));
}

// Longer files repeat the 10-minute stream without encoding it again.
bool make_long(const fs::path& dir, const std::string& ext, int minutes) {
    if (minutes == 10) return true;
    return run("ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(minutes / 10 - 1) + " -i " +
               quoted(dir / ("10." + ext)) + " -c copy " +
               quoted(dir / (std::to_string(minutes) + "." + ext)));
}

// ---- Measured processes -----------------------------------------------------------------------------

using benchsupport::drain;
using benchsupport::Figures;
using benchsupport::figures_line;
using benchsupport::in_child;
using benchsupport::reset_peak;
using benchsupport::since;
using benchsupport::status_kb;

// The ffmpeg command line on the same file, its output drained from a pipe.
Figures ffmpeg_reference(const fs::path& file, int timeout_s) {
    int out[2];
    if (::pipe(out) != 0) return {false, "pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string path = file.string();
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v",    "error", "-i",    path, "-ac",
                                     "1",      "-ar",      "16000", "-f",    "f32le", "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return {false, "ffmpeg could not start"};
    }
    std::size_t bytes = 0;
    const bool finished = drain(out[0], start + std::chrono::seconds(timeout_s), nullptr, &bytes);
    ::close(out[0]);
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Figures f;
    f.seconds = since(start);
    if (!finished) return {false, "ffmpeg timed out"};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, "ffmpeg failed"};
    f.ok = true;
    f.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    f.samples = static_cast<double>(bytes / 4);
    return f;
}

// ---- Our runs ---------------------------------------------------------------------------------------

// One pass of decoding and conversion to 16 kHz mono, as the import reads the file; answers the sample
// count or -1.
long long decode_to_16k(const fs::path& file) {
    long long samples = 0;
    auto pass = importer::convert_pass(
        file, std::nullopt,
        [&](std::span<const float> block) {
            samples += static_cast<long long>(block.size());
            return velnor::Status::ok();
        },
        false);
    return pass ? samples : -1;
}

std::string decode_work(const fs::path& file) {
    reset_peak();
    const long idle_kb = status_kb("VmRSS:").value_or(0);
    const auto start = Clock::now();
    const long long samples = decode_to_16k(file);
    const double seconds = since(start);
    if (samples < 0) return "decoding failed";
    return figures_line(seconds, idle_kb, static_cast<std::size_t>(samples));
}

model::Catalog fixture_catalog() {
    model::Catalog catalog;
    for (const char* name : {"vocab.txt", "decoder_joint-model.onnx", "encoder-model.onnx"}) {
        catalog.files.push_back({name, name, fs::file_size(kModel / name)});
    }
    return catalog;
}

std::string import_work(const fs::path& file, const fs::path& data_dir) {
    auto engine = std::make_shared<transcribe::Engine>(fixture_catalog());
    engine->load(kModel, false, {});
    if (engine->state() != transcribe::ModelState::Ready) return "the generated model did not load";
    // Idle: the model loaded and one chunk's worth of inference done, as in a running program.
    (void)engine->transcribe(std::vector<float>(16000 * 60, 0.01f));
    store::ClipList clips;
    std::atomic<bool> importing{true};
    velnor::RecordingEventSink events;
    importer::ImportContext ctx{data_dir, clips, importing, events, importer::speech_access(engine),
                                {},       {},    {},        {}};
    reset_peak();
    const long idle_kb = status_kb("VmRSS:").value_or(0);
    const auto start = Clock::now();
    const auto done = importer::run_import(ctx, file, file.filename().string());
    const double seconds = since(start);
    if (!done) return "import failed: " + done.error();
    const auto stored = clips.get();
    if (stored.empty()) return "no clip";
    // The clip's duration text gives back the sample count to the second.
    const std::string& dur = stored[0].dur;
    const auto colon = dur.find(':');
    const std::size_t secs = std::stoul(dur.substr(0, colon)) * 60 + std::stoul(dur.substr(colon + 1));
    return figures_line(seconds, idle_kb, secs * 16000);
}

// ---- Report -----------------------------------------------------------------------------------------

struct Options {
    std::vector<int> minutes = {10, 60, 120};
    int repeat = 3;
    int timeout_s = 1200;
    bool micro = false;
};

std::optional<Options> parse(int& argc, char** argv) {
    Options o;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--micro") {
            o.micro = true;
        } else if ((a == "--minutes" || a == "--timeout" || a == "--repeat") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a != "--minutes") {
                int& value = a == "--timeout" ? o.timeout_s : o.repeat;
                value = std::atoi(v.c_str());
                if (value <= 0) return std::nullopt;
                continue;
            }
            o.minutes.clear();
            std::stringstream list(v);
            std::string item;
            while (std::getline(list, item, ',')) {
                const int m = std::atoi(item.c_str());
                if (m < 10 || m % 10 != 0) return std::nullopt;  // multiples of the 10-minute stream
                o.minutes.push_back(m);
            }
            if (o.minutes.empty()) return std::nullopt;
        } else if (a.rfind("--benchmark_", 0) == 0) {
            rest.push_back(argv[i]);
        } else {
            return std::nullopt;
        }
    }
    argc = static_cast<int>(rest.size());
    std::copy(rest.begin(), rest.end(), argv);
    return o;
}

// The fastest successful run; a failure is kept only while nothing succeeded.
void keep_best(Figures& best, const Figures& run) {
    if (run.ok ? !best.ok || run.seconds < best.seconds : !best.ok) best = run;
}

void print_time(const std::string& what, const Figures& ours, const Figures& ref) {
    std::printf("%-28s %9.2f s   ffmpeg %8.2f s   ratio %6.2fx\n", what.c_str(), ours.seconds, ref.seconds,
                ours.seconds / ref.seconds);
}

void BM_ChunkBoundsOneHour(benchmark::State& state) {
    std::vector<float> samples(16'000u * 3600);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    std::size_t chunks = 0;
    for (auto _ : state) {
        const auto list = transcribe::chunk_bounds(samples, 16000);
        chunks = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkBoundsOneHour)->Unit(benchmark::kMillisecond);

// Every change of the history rewrites the whole file.
void BM_SaveClips(benchmark::State& state) {
    TempDir dir;
    std::vector<store::ClipRecord> clips;
    for (int i = 0; i < state.range(0); ++i) {
        clips.push_back({"r17000000000" + std::to_string(100000000 + i),
                         "A dictated sentence of ordinary length, with a comma and a full stop.",
                         i % 3 == 0 ? std::optional<std::string>("a dictated sentence of ordinary length um")
                                    : std::nullopt,
                         false, i % 2 ? std::optional<std::string>("Firefox") : std::nullopt, true, "0:07",
                         1700000000000u + static_cast<std::uint64_t>(i)});
    }
    for (auto _ : state) {
        if (!store::save_clips(dir.path, clips)) state.SkipWithError("clips.json could not be written");
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir.path / "clips.json"));
}
BENCHMARK(BM_SaveClips)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(
            stderr, "usage: import_bench [--minutes 10,60,120] [--repeat N] [--timeout SECONDS] [--micro]\n");
        return 2;
    }
    if (!fs::exists(kModel / "encoder-model.onnx")) {
        std::fprintf(stderr, "the generated speech model is missing: %s\n", kModel.c_str());
        return 1;
    }
    TempDir dir;
    if (dir.path.empty() || !run("sox --version >/dev/null") || !run("ffmpeg -version >/dev/null")) {
        std::fprintf(stderr, "the reference tools (sox, ffmpeg) cannot run\n");
        return 2;
    }
    int status = 0;
    for (const std::string ext : {"mp3", "m4a"}) {
        if (!make_base(dir.path, ext)) {
            std::fprintf(stderr, "could not make the %s file\n", ext.c_str());
            return 2;
        }
        for (const int minutes : options->minutes) {
            if (!make_long(dir.path, ext, minutes)) {
                std::fprintf(stderr, "could not make the %d-minute %s file\n", minutes, ext.c_str());
                return 2;
            }
            const fs::path file = dir.path / (std::to_string(minutes) + "." + ext);
            const std::string name = ext + " " + std::to_string(minutes) + " min";
            const fs::path data = dir.path / ("data-" + ext + std::to_string(minutes));
            Figures ref;
            Figures decode;
            Figures import;
            for (int round = 0; round < options->repeat; ++round) {
                const Figures r = ffmpeg_reference(file, options->timeout_s);
                if (!r.ok) {
                    std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error.c_str());
                    return 2;
                }
                keep_best(ref, r);
                keep_best(decode, in_child([&] { return decode_work(file); }, options->timeout_s));
                keep_best(import, in_child([&] { return import_work(file, data); }, options->timeout_s));
                if (!decode.ok || !import.ok) break;  // a failure or time-out is not tried again
            }
            if (decode.ok) {
                print_time(name + " decode+convert", decode, ref);
                std::printf("%-28s %9.0f MB   ffmpeg %8.0f MB   ratio %6.2fx   (%.0f vs %.0f samples)\n",
                            (name + " decode peak").c_str(), decode.peak_mb, ref.peak_mb,
                            decode.peak_mb / ref.peak_mb, decode.samples, ref.samples);
            } else {
                std::printf("%-28s failed: %s\n", (name + " decode+convert").c_str(), decode.error.c_str());
                status = 1;
            }
            if (import.ok) {
                const double samples_mb = import.samples * 4 / (1024.0 * 1024.0);
                print_time(name + " import", import, ref);
                std::printf("%-28s %9.0f MB   16 kHz samples %4.0f MB   ratio %6.2fx   (idle %.0f MB)\n",
                            (name + " import peak+").c_str(), import.peak_mb, samples_mb,
                            import.peak_mb / samples_mb, import.idle_mb);
            } else {
                std::printf("%-28s failed: %s\n", (name + " import").c_str(), import.error.c_str());
                status = 1;
            }
            std::fflush(stdout);
            if (minutes != 10) fs::remove(file);
        }
    }
    if (options->micro) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    return status;
}
