// Feature extraction and decoding costs of the recogniser, each against a reference measured in the
// same run:
//   features: 60 s of speech on one core, as a multiple of real time and against NumPy computing the
//             same log-mel in float32 (and the float64 reference of the fixtures); the largest
//             difference from the float64 values shows the result stayed the same;
//   decoding: the decoder loop per step beyond the runtime's own run of the decoder-joint network,
//             with the published model's interface sizes (8,193 token scores, 1,024 encoder
//             channels), and the loop's own heap allocations per step.
// A reference that cannot be run fails its benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../audio/alloc_counter.hpp"
#include "ort/ort.hpp"
#include "tdt/audio.hpp"
#include "tdt/model_tdt.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kFixtures = fs::path(VELNOR_FIXTURE_DIR) / "speech";
constexpr std::size_t kRate = 16000;
constexpr std::uint64_t kWideVocab = 8193;

std::vector<float> seconds_of_speech(std::size_t seconds) {
    std::ifstream in(kFixtures / "speech.f32", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> speech(bytes.size() / sizeof(float));
    std::memcpy(speech.data(), bytes.data(), speech.size() * sizeof(float));
    std::vector<float> out(seconds * kRate);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = speech.empty() ? 0.0F : speech[i % speech.size()];
    return out;
}

const std::vector<float>& minute() {
    static const std::vector<float> s = seconds_of_speech(60);
    return s;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class T>
std::vector<T> read_raw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// One reference run: its seconds per extraction (printed by the script) and its features, [128, T].
struct Reference {
    double seconds = 0.0;
    std::vector<double> features;
};

std::optional<Reference> run_reference(const std::string& command_prefix, const fs::path& raw,
                                       bool f64_output) {
    const fs::path out = fs::temp_directory_path() / ("velnor-bench-reference-" + std::to_string(::getpid()));
    const std::string cmd = command_prefix + " '" + raw.string() + "' 5 '" + out.string() + "'";
    double seconds = 0.0;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    const bool read = std::fscanf(p, "%lf", &seconds) == 1;
    const bool exited = ::pclose(p) == 0;
    Reference r;
    if (f64_output) {
        r.features = read_raw<double>(out);
    } else {
        for (float v : read_raw<float>(out)) r.features.push_back(v);
    }
    fs::remove(out);
    if (!read || !exited || seconds <= 0.0) return std::nullopt;
    r.seconds = seconds;
    return r;
}

double largest_difference(const std::vector<float>& ours, const std::vector<double>& reference) {
    if (ours.size() != reference.size()) return INFINITY;
    double worst = 0.0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(ours[i]) - reference[i]));
    }
    return worst;
}

// Our extraction, timed without the copy of its input (the call consumes its samples).
double our_features_seconds(std::vector<float>* features_out) {
    std::vector<float> input = minute();
    const auto start = Clock::now();
    auto f = tdtkit::audio::extract_features_raw(std::move(input), 16000, 1, {});
    const double s = seconds_since(start);
    if (!f) std::abort();
    if (features_out) *features_out = std::move(f->data);
    benchmark::DoNotOptimize(f);
    return s;
}

void BM_Features60s(benchmark::State& state) {
    const fs::path raw = fs::temp_directory_path() / ("velnor-bench-minute-" + std::to_string(::getpid()));
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(minute().data()),
               static_cast<std::streamsize>(minute().size() * sizeof(float)));
    // NumPy on one core as well: one BLAS thread.
    const std::string numpy_f32 =
        "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 '" VELNOR_SOURCE_DIR
        "/bench/tdt/numpy_features.py'";
    const std::string numpy_f64 =
        "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 '" VELNOR_SOURCE_DIR
        "/tools/fixtures/speech/speech.py' --time-reference";
    std::vector<double> ours, f32_runs, f64_runs;
    std::vector<float> features;
    std::optional<Reference> f32_ref, f64_ref;
    // The references run between our timings, so that a change of the machine's load reaches both.
    for (auto _ : state) {
        f32_ref = run_reference(numpy_f32, raw, false);
        if (!f32_ref) break;
        f32_runs.push_back(f32_ref->seconds);
        for (int i = 0; i < 10; ++i) ours.push_back(our_features_seconds(&features));
        f64_ref = run_reference(numpy_f64, raw, true);
        if (!f64_ref) break;
        f64_runs.push_back(f64_ref->seconds);
        for (int i = 0; i < 10; ++i) ours.push_back(our_features_seconds(nullptr));
    }
    fs::remove(raw);
    if (!f32_ref || !f64_ref) {
        state.SkipWithError("the NumPy reference did not run");
        return;
    }
    const double per_call = median(ours);
    state.SetIterationTime(per_call);
    state.counters["ms"] = per_call * 1e3;
    state.counters["x_realtime"] = 60.0 / per_call;
    state.counters["numpy_f32_ms"] = median(f32_runs) * 1e3;
    state.counters["x_numpy_f32"] = median(f32_runs) / per_call;
    state.counters["x_numpy_f64"] = median(f64_runs) / per_call;
    state.counters["max_diff_f64"] = largest_difference(features, f64_ref->features);
    state.counters["max_diff_numpy_f32"] = largest_difference(features, f32_ref->features);
}
BENCHMARK(BM_Features60s)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// The decoding benchmark's sessions run on the calling thread alone: the networks are too small to
// be split, and idle pool threads spinning after each run on this shared machine would otherwise
// be measured as the loop's own time. Everything else is the recogniser's own setting.
constexpr std::uint64_t kIntraThreads = 1;

velnor::Result<ort::Session> wide_session(const char* file) {
    ort::SessionOptions options;
    options.graph_optimization = ort::GraphOpt::Layout;
    options.intra_op_threads = static_cast<int>(kIntraThreads);
    options.inter_op_threads = 1;
    return ort::Session::from_file(kFixtures / "wide" / file, options);
}

// The steps greedy decoding takes over `frames` encoder frames of the wide fixture, whose scores
// depend on the frame modulo 16 only: each residue's token and duration asked of the network.
std::optional<std::size_t> wide_steps(ort::Session& decoder, std::size_t frames) {
    std::array<std::pair<std::uint64_t, std::uint64_t>, 16> answer{};
    std::vector<float> column(1024, 0.0F);
    const std::array<std::int32_t, 1> target = {static_cast<std::int32_t>(kWideVocab - 1)};
    const std::array<std::int32_t, 1> one = {1};
    const std::vector<float> zeros(2 * 640, 0.0F);
    for (std::size_t r = 0; r < answer.size(); ++r) {
        column[0] = static_cast<float>(r);
        auto frame = ort::Tensor::f32({1, 1024, 1}, column);
        auto targets = ort::Tensor::i32({1, 1}, target);
        auto length = ort::Tensor::i32({1}, one);
        auto s1 = ort::Tensor::f32({2, 1, 640}, zeros);
        auto s2 = ort::Tensor::f32({2, 1, 640}, zeros);
        const std::array<ort::Input, 5> inputs = {
            ort::Input{"encoder_outputs", *frame}, ort::Input{"targets", *targets},
            ort::Input{"target_length", *length}, ort::Input{"input_states_1", *s1},
            ort::Input{"input_states_2", *s2}};
        const std::vector<std::string> names = {"outputs"};
        auto out = decoder.run(inputs, names);
        if (!out || !out->get("outputs")) return std::nullopt;
        const auto scores = out->get("outputs")->f32_data();
        answer[r] = {tdtkit::model_tdt::greedy_argmax(scores.first(kWideVocab)),
                     tdtkit::model_tdt::greedy_argmax(scores.subspan(kWideVocab))};
    }
    std::size_t steps = 0;
    for (std::size_t t = 0; t < frames; ++steps) {
        if (answer[t % 16].second == 0) return std::nullopt;  // the fixture never stays on a frame
        t += answer[t % 16].second;
    }
    return steps;
}

struct Measured {
    double seconds;
    std::uint64_t allocations;
};

template <class F>
Measured measure(F&& f) {
    const std::uint64_t before = bench::alloc_stats().allocations;
    const auto start = Clock::now();
    f();
    const double s = seconds_since(start);
    return {s, bench::alloc_stats().allocations - before};
}

// The runtime's run of the decoder-joint network with inputs and outputs bound once is the reference
// taken off each step. Runs alternate, and medians are kept.
void BM_DecoderLoopPerStep(benchmark::State& state) {
    tdtkit::execution::ModelConfig config;
    config.intra_threads = kIntraThreads;
    auto model = tdtkit::model_tdt::ParakeetTDTModel::from_pretrained(kFixtures / "wide", config, kWideVocab);
    auto encoder = wide_session("encoder-model.onnx");
    auto decoder = wide_session("decoder_joint-model.onnx");
    if (!model || !encoder || !decoder) {
        state.SkipWithError("the wide fixture does not load");
        return;
    }
    constexpr std::array<std::size_t, 2> kSeconds = {30, 60};
    std::array<tdtkit::FeatureMatrix, 2> features;
    std::array<std::size_t, 2> steps{};
    std::array<std::size_t, 2> tokens{};
    for (std::size_t i = 0; i < 2; ++i) {
        auto f = tdtkit::audio::extract_features_raw(seconds_of_speech(kSeconds[i]), 16000, 1, {});
        if (!f) std::abort();
        features[i] = std::move(f).value();
        auto s = wide_steps(*decoder, features[i].frames / 8);
        if (!s) {
            state.SkipWithError("the wide fixture's scores are not as the benchmark expects");
            return;
        }
        steps[i] = *s;
    }

    // The reference run: bound inputs and outputs, nothing else.
    std::vector<float> column(1024, 0.0F);
    const std::array<std::int32_t, 1> target = {17};
    const std::array<std::int32_t, 1> one = {1};
    const std::vector<float> zeros(2 * 640, 0.0F);
    auto frame = ort::Tensor::f32({1, 1024, 1}, column);
    auto targets = ort::Tensor::i32({1, 1}, target);
    auto length = ort::Tensor::i32({1}, one);
    auto s1 = ort::Tensor::f32({2, 1, 640}, zeros);
    auto s2 = ort::Tensor::f32({2, 1, 640}, zeros);
    auto logits =
        ort::Tensor::zeros(ort::ElementType::Float, {1, 1, 1, static_cast<std::int64_t>(kWideVocab) + 5});
    auto lengths_out = ort::Tensor::zeros(ort::ElementType::Int32, {1});
    auto o1 = ort::Tensor::zeros(ort::ElementType::Float, {2, 1, 640});
    auto o2 = ort::Tensor::zeros(ort::ElementType::Float, {2, 1, 640});
    auto binding = ort::Binding::make(*decoder);
    if (!binding || !binding->bind_input("encoder_outputs", *frame) ||
        !binding->bind_input("targets", *targets) || !binding->bind_input("target_length", *length) ||
        !binding->bind_input("input_states_1", *s1) || !binding->bind_input("input_states_2", *s2) ||
        !binding->bind_output("outputs", *logits) || !binding->bind_output("prednet_lengths", *lengths_out) ||
        !binding->bind_output("output_states_1", *o1) || !binding->bind_output("output_states_2", *o2) ||
        !binding->run()) {
        state.SkipWithError("the reference run cannot be bound");
        return;
    }
    constexpr int kReferenceRuns = 200;

    std::array<std::vector<double>, 2> forward_s, encoder_s;
    std::array<std::uint64_t, 2> forward_allocs{}, encoder_allocs{};
    std::vector<double> run_s;
    std::uint64_t run_allocs = 0;
    // Each session's worker threads spin a moment after its run; a pause before switching sessions
    // keeps them from competing with the next measurement.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    for (auto _ : state) {
        for (std::size_t i = 0; i < 2; ++i) {
            settle();
            tdtkit::FeatureMatrix copy = features[i];
            const Measured f = measure([&] {
                auto out = model->forward(std::move(copy));
                if (!out) std::abort();
                tokens[i] = out->tokens.size();
            });
            forward_s[i].push_back(f.seconds);
            forward_allocs[i] = f.allocations;

            auto signal =
                ort::Tensor::f32({1, 128, static_cast<std::int64_t>(features[i].frames)}, features[i].data);
            const std::array<std::int64_t, 1> n = {static_cast<std::int64_t>(features[i].frames)};
            auto len = ort::Tensor::i64({1}, n);
            const std::array<ort::Input, 2> inputs = {ort::Input{"audio_signal", *signal},
                                                      ort::Input{"length", *len}};
            const std::vector<std::string> names = {"outputs", "encoded_lengths"};
            settle();
            const Measured e = measure([&] { benchmark::DoNotOptimize(encoder->run(inputs, names)); });
            encoder_s[i].push_back(e.seconds);
            encoder_allocs[i] = e.allocations;
        }
        settle();
        const Measured r = measure([&] {
            for (int k = 0; k < kReferenceRuns; ++k) benchmark::DoNotOptimize(binding->run());
        });
        run_s.push_back(r.seconds / kReferenceRuns);
        run_allocs = r.allocations;
    }
    // Time: the minute's decoding less its encoder run, per step, less the reference run; what a
    // decoding does once is charged to its steps. Allocations: the difference of the two lengths
    // per extra step, less the runtime's own per run.
    const double loop_s = (median(forward_s[1]) - median(encoder_s[1])) / static_cast<double>(steps[1]);
    const double run = median(run_s);
    const double extra_steps = static_cast<double>(steps[1] - steps[0]);
    const double allocs_per_step = (static_cast<double>(forward_allocs[1] - encoder_allocs[1]) -
                                    static_cast<double>(forward_allocs[0] - encoder_allocs[0])) /
                                   extra_steps;
    const double runtime_allocs_per_run = static_cast<double>(run_allocs) / kReferenceRuns;
    state.SetIterationTime(loop_s);
    state.counters["forward_ms"] = median(forward_s[1]) * 1e3;
    state.counters["encoder_ms"] = median(encoder_s[1]) * 1e3;
    state.counters["steps_60s"] = static_cast<double>(steps[1]);
    state.counters["tokens_60s"] = static_cast<double>(tokens[1]);
    state.counters["us_per_step"] = loop_s * 1e6;
    state.counters["run_us"] = run * 1e6;
    state.counters["us_beyond_run"] = (loop_s - run) * 1e6;
    state.counters["x_run"] = loop_s / run;
    state.counters["allocs_per_step"] = allocs_per_step;
    state.counters["runtime_allocs_per_run"] = runtime_allocs_per_run;
    state.counters["own_allocs_per_step"] = allocs_per_step - runtime_allocs_per_run;
}
BENCHMARK(BM_DecoderLoopPerStep)->Unit(benchmark::kMicrosecond)->Iterations(31)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
