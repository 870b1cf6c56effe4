// The work of a dictation between the key's release and the first character arriving in another
// program, apart from the model's time and the specified pause before typing: the capture's stop
// (with the journal's last flush and sync) and conversion, the WAV file, the clip history of 100 or
// 10,000 clips rewritten, and the start of typing into a GTK entry. Everything is the program's own
// code over the PulseAudio virtual microphone and the X server that bench/run starts; only the model
// is a stand-in that answers at once.
//
// The reference, measured in the same run: the same entry receiving one character typed alone (a
// keystroke connection opened, one character typed, its arrival).
//
// BM_ReleaseToText measures the whole of it, model included, for a long dictation against a short one;
// BM_ReleaseToTextThreads a short one with the recogniser's own thread count against counts set by hand.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/generated_model.hpp"
#include "../store/clip_history.hpp"
#include "audio/audio.hpp"
#include "dictation/flow.hpp"
#include "inject/inject.hpp"
#include "platform/linux/audio_device/pulse_host.hpp"
#include "platform/linux/keystrokes/xtest_keystrokes.hpp"
#include "store/clips.hpp"
#include "store/wav.hpp"
#include "transcribe/transcribe.hpp"

// After the project headers: the X11 headers it brings define macros such as Status.
#include "support/x11/x11_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRecording = 3s;
const std::string kTranscript = "Hello from the benchmark.";

struct Target {
    std::unique_ptr<x11test::Child> child;

    // Starts a GTK entry and waits until it has the focus.
    static std::optional<Target> start() {
        Target t{std::make_unique<x11test::Child>(
            std::vector<std::string>{TYPING_TARGET},
            std::vector<std::string>{"GTK_IM_MODULE=gtk-im-context-simple", "NO_AT_BRIDGE=1"})};
        std::optional<std::string> line;
        while ((line = t.child->read_line(10s)) && *line != "ready") {
        }
        if (!line) return std::nullopt;
        return t;
    }

    // When the entry reported its first change; none when nothing came for `patience`.
    std::optional<Clock::time_point> first_change(std::chrono::seconds patience = 10s) const {
        std::optional<std::string> line;
        while ((line = child->read_line(patience))) {
            if (line->rfind("text ", 0) == 0) return Clock::now();
        }
        return std::nullopt;
    }
};

fs::path scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "velnor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Argument: clips in the history before the dictation.
void BM_DictationOverhead(benchmark::State& state) {
    const fs::path dir = scratch_dir();
    store::ClipList clips;
    *clips.lock() = bench::clip_history(static_cast<std::size_t>(state.range(0)));
    if (!store::save_clips(dir, *clips.lock())) std::abort();

    audio::AudioEngine engine(platform::pulse::make_pulse_host());
    std::atomic<bool> is_recording{false};
    std::atomic<std::uint32_t> recording_seq{0};
    velnor::Guarded<bool> assistant_mode{false};
    velnor::Guarded<std::optional<std::string>> front_app;
    std::atomic<std::int64_t> model_ns{0};

    dictation::Services s;
    s.mic_status = [] { return std::string("authorized"); };
    s.start_capture = [&](std::optional<audio::JournalTarget> journal,
                          std::shared_ptr<audio::RecordingFeed> feed) {
        engine.start(std::move(journal), std::move(feed));
    };
    std::atomic<std::int64_t> stop_ns{0};
    s.stop_capture = [&] {
        const auto start = Clock::now();
        auto samples = engine.stop();
        stop_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return samples;
    };
    s.model_state = [] { return transcribe::ModelState::Ready; };
    s.transcribe = [&](std::vector<float> samples) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(samples.data());
        model_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return kTranscript;
    };
    s.data_dir = [&]() -> std::optional<fs::path> { return dir; };
    s.clips = &clips;
    s.save_wav = [](store::WavWriter& wav) { return wav.commit(); };
    std::atomic<Clock::rep> typing_called{0};
    s.type_text = [&](const std::string& text) -> velnor::Result<void> {
        typing_called = Clock::now().time_since_epoch().count();
        return inject::type_text(text, platform::open_x11_keystrokes);
    };
    const dictation::Timings timings;
    auto flow = dictation::Dictation::create(
        dictation::Flags{is_recording, recording_seq, assistant_mode, front_app}, std::move(s), timings);

    std::vector<double> overhead;
    std::vector<double> before_typing;  // of the overhead: up to the call that types
    std::vector<double> stops;          // of that: the capture's stop
    std::vector<double> reference;
    for (auto _ : state) {
        // The reference: one character typed alone into a fresh entry.
        {
            auto target = Target::start();
            if (!target) {
                state.SkipWithError("the typing target did not start");
                break;
            }
            const auto start = Clock::now();
            if (!inject::type_text("x", platform::open_x11_keystrokes)) {
                state.SkipWithError("typing failed");
                break;
            }
            const auto arrived = target->first_change();
            if (!arrived) {
                state.SkipWithError("the character did not arrive");
                break;
            }
            reference.push_back(ms(*arrived - start));
        }
        auto target = Target::start();
        if (!target) {
            state.SkipWithError("the typing target did not start");
            break;
        }
        flow->begin_recording(false);
        std::this_thread::sleep_for(kRecording);
        const auto released = Clock::now();
        flow->end_recording();
        const auto arrived = target->first_change();
        if (!arrived) {
            state.SkipWithError("the transcript did not arrive");
            break;
        }
        const double total = ms(*arrived - released);
        const double not_ours = ms(timings.type_delay) + static_cast<double>(model_ns.load()) / 1e6;
        overhead.push_back(total - not_ours);
        stops.push_back(static_cast<double>(stop_ns.load()) / 1e6);
        before_typing.push_back(ms(Clock::time_point(Clock::duration(typing_called.load())) - released) -
                                not_ours);
        std::this_thread::sleep_for(500ms);  // the worker emits its clip and the HUD hide passes
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (overhead.empty() || reference.empty()) return;
    std::sort(overhead.begin(), overhead.end());
    std::sort(reference.begin(), reference.end());
    std::sort(before_typing.begin(), before_typing.end());
    state.counters["before_typing_ms"] = before_typing[before_typing.size() / 2];
    std::sort(stops.begin(), stops.end());
    state.counters["capture_stop_ms"] = stops[stops.size() / 2];
    const double median = overhead[overhead.size() / 2];
    const double ref = reference[reference.size() / 2];
    state.counters["overhead_ms"] = median;
    state.counters["overhead_max_ms"] = overhead.back();
    state.counters["one_char_ms"] = ref;
    state.counters["x_one_char"] = median / ref;
    state.counters["clips"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DictationOverhead)->Arg(100)->Arg(10'000)->Iterations(7)->Unit(benchmark::kMillisecond);

// A dictation of `seconds` of speech (the speech fixture again and again, a second of silence after
// each), delivered into the capture's feed; its release to the first character in the entry, in ms.
// The audio comes four times as fast as it is spoken, the last ten seconds as fast as spoken: by then
// the transcription during the dictation has done what it does when the whole dictation is spoken in
// real time (each chunk takes a fraction of its length), so that the release finds what a spoken one
// leaves. The dictation's speech goes to whichever engine `engine` holds when it begins.
struct ReleaseRig {
    dictation::Services services;
    std::mutex mutex;
    std::shared_ptr<audio::RecordingFeed> feed;
    std::atomic<int> typed{0};
    std::shared_ptr<dictation::Dictation> flow;
    std::vector<float> piece;
    std::shared_ptr<transcribe::Engine> engine;
    fs::path dir = scratch_dir();
    store::ClipList clips;
    std::atomic<bool> is_recording{false};
    std::atomic<std::uint32_t> recording_seq{0};
    velnor::Guarded<bool> assistant_mode{false};
    velnor::Guarded<std::optional<std::string>> front_app;

    ReleaseRig() {
        piece = testsupport::repeated_speech(testsupport::fixture_speech().size() + 16000);
        dictation::Services& s = services;
        s.mic_status = [] { return std::string("authorized"); };
        s.start_capture = [this](std::optional<audio::JournalTarget>,
                                 std::shared_ptr<audio::RecordingFeed> given) {
            std::lock_guard lock(mutex);
            feed = std::move(given);
        };
        s.stop_capture = [this] {
            std::lock_guard lock(mutex);
            if (feed) feed->end();
            return std::vector<float>{};
        };
        s.model_state = [this] { return engine->state(); };
        s.transcribe = [this](std::vector<float> samples) { return engine->transcribe(std::move(samples)); };
        s.data_dir = [this]() -> std::optional<fs::path> { return dir; };
        s.clips = &clips;
        s.save_wav = [](store::WavWriter& wav) { return wav.commit(); };
        // The model's random weights make thousands of words a minute: typing a few of them shows the
        // first character's arrival as typing all of them would, without minutes of typing between runs.
        s.type_text = [this](const std::string& text) -> velnor::Result<void> {
            std::size_t n = std::min<std::size_t>(text.size(), 20);
            while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
            const std::string head = n == 0 ? std::string("-") : text.substr(0, n);
            auto typed_text = inject::type_text(head, platform::open_x11_keystrokes);
            ++typed;
            return typed_text;
        };
        flow = dictation::Dictation::create(
            dictation::Flags{is_recording, recording_seq, assistant_mode, front_app}, s);
    }
    ~ReleaseRig() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    velnor::Result<double> dictate(std::size_t seconds) {
        auto target = Target::start();
        if (!target) return velnor::error("the typing target did not start");
        const int before = typed.load();
        flow->begin_recording(false);
        std::shared_ptr<audio::RecordingFeed> given;
        {
            std::lock_guard lock(mutex);
            given = feed;
        }
        if (!given) return velnor::error("the capture was given no feed");
        constexpr std::size_t block = 1600;  // 100 ms
        std::size_t at = 0;
        const std::size_t total = seconds * 16000;
        auto next = Clock::now();
        for (std::size_t done = 0; done < total; done += block) {
            std::vector<float> samples(block);
            for (float& x : samples) x = piece[at++ % piece.size()];
            given->append(samples);
            next += total - done > 10 * 16000 ? 25ms : 100ms;
            std::this_thread::sleep_until(next);
        }
        const auto released = Clock::now();
        flow->end_recording();
        // A model of the published sizes on a loaded machine may take a while over a minute of audio.
        const auto arrived = target->first_change(120s);
        // The worker has typed all of it before the next dictation starts.
        for (int i = 0; i < 6000 && typed.load() == before; ++i) std::this_thread::sleep_for(10ms);
        if (!arrived)
            return velnor::error("no text arrived after a dictation of " + std::to_string(seconds) + " s");
        return ms(*arrived - released);
    }
};

// The model named by VELNOR_BENCH_MODEL (its files taken at the sizes they have) loaded with `config`, as
// the speech engine loads it; an error text when there is none or it does not load.
velnor::Result<std::shared_ptr<transcribe::Engine>> bench_engine(tdtkit::execution::ModelConfig config = {}) {
    const char* model_env = std::getenv("VELNOR_BENCH_MODEL");
    if (model_env == nullptr) return velnor::error("VELNOR_BENCH_MODEL names no model directory");
    const fs::path model = model_env;
    model::Catalog catalog;
    std::error_code ec;
    for (const char* name : {"vocab.txt", "decoder_joint-model.onnx", "encoder-model.onnx"}) {
        catalog.files.push_back({name, name, fs::file_size(model / name, ec)});
    }
    auto engine = std::make_shared<transcribe::Engine>(catalog, std::move(config));
    engine->load(model, false, {});
    if (engine->state() != transcribe::ModelState::Ready) return velnor::error("the model did not load");
    return engine;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Key release to the first typed character for a dictation of five minutes against one of a minute, on
// the model named by VELNOR_BENCH_MODEL (the published sizes, for bench/run), the two taking turns.
void BM_ReleaseToText(benchmark::State& state) {
    auto engine = bench_engine();
    if (!engine) {
        state.SkipWithError(engine.error().c_str());
        return;
    }
    ReleaseRig rig;
    rig.engine = *engine;
    if (rig.piece.empty()) {
        state.SkipWithError("the speech fixture is missing");
        return;
    }
    std::vector<double> minute, five, ratios;
    for (auto _ : state) {
        const auto one = rig.dictate(60);
        const auto long_one = rig.dictate(300);
        if (!one || !long_one) {
            state.SkipWithError((one ? long_one : one).error().c_str());
            break;
        }
        minute.push_back(*one);
        five.push_back(*long_one);
        ratios.push_back(*long_one / *one);
    }
    if (ratios.empty()) return;
    state.counters["five_minutes_ms"] = median_of(five);
    state.counters["one_minute_ms"] = median_of(minute);
    state.counters["x_one_minute"] = median_of(ratios);
}
BENCHMARK(BM_ReleaseToText)->Iterations(3)->Unit(benchmark::kMillisecond);

// Key release to the first typed character for a dictation of five seconds on the model named by
// VELNOR_BENCH_MODEL, with the intra-op thread count the recogniser chooses against each count from 1
// to 4 set by hand, side by side: each round loads the five afresh (so that no one of them keeps a
// placement in memory that favours it) and dictates once with each, in an order that turns every
// round. Meant to run confined to a few CPUs (bench/run: two).
void BM_ReleaseToTextThreads(benchmark::State& state) {
    constexpr std::uint64_t kMostByHand = 4;
    constexpr std::size_t kKinds = kMostByHand + 1;  // [0] chooses, [n] has n threads
    ReleaseRig rig;
    if (rig.piece.empty()) {
        state.SkipWithError("the speech fixture is missing");
        return;
    }
    std::vector<std::vector<double>> times(kKinds);
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kKinds; ++k) {
            const std::size_t n = (k + round) % kKinds;
            tdtkit::execution::ModelConfig config;
            if (n > 0) config.intra_threads = n;
            auto engine = bench_engine(config);
            if (!engine) {
                state.SkipWithError(engine.error().c_str());
                return;
            }
            rig.engine = *engine;
            const auto took = rig.dictate(5);
            rig.engine.reset();
            if (!took) {
                state.SkipWithError(took.error().c_str());
                return;
            }
            times[n].push_back(*took);
        }
        ++round;
    }
    std::size_t best = 1;
    for (std::size_t n = 1; n < kKinds; ++n) {
        state.counters["threads_" + std::to_string(n) + "_ms"] = median_of(times[n]);
        if (median_of(times[n]) < median_of(times[best])) best = n;
    }
    state.counters["chosen_threads"] = static_cast<double>(tdtkit::execution::automatic_intra_threads());
    state.counters["chosen_ms"] = median_of(times[0]);
    state.counters["best_threads"] = static_cast<double>(best);
    state.counters["best_ms"] = median_of(times[best]);
    // Round by round: the two were measured a few seconds apart, under the same load.
    std::vector<double> ratios;
    for (std::size_t r = 0; r < times[0].size(); ++r) ratios.push_back(times[0][r] / times[best][r]);
    state.counters["x_best"] = median_of(ratios);
}
BENCHMARK(BM_ReleaseToTextThreads)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
