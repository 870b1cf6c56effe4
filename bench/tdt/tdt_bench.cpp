// Feature extraction and decoding costs of the recogniser.
//   features: 60 s of speech, as a multiple of real time on one core, and against the NumPy
//             double-precision reference timed in the same run;
//   decoding: the decoder loop per step beyond the runtime's own run of the decoder-joint
//             network (fixture model), and operator-new allocations per step.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "ort/ort.hpp"
#include "tdt/audio.hpp"
#include "tdt/model_tdt.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(VELNOR_FIXTURE_DIR) / "speech";
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kRate = 16000;

std::vector<float> minute_of_speech() {
    std::ifstream in(kFixtures / "speech.f32", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> speech(bytes.size() / sizeof(float));
    std::memcpy(speech.data(), bytes.data(), speech.size() * sizeof(float));
    std::vector<float> out(kSeconds * kRate);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = speech.empty() ? 0.0F : speech[i % speech.size()];
    return out;
}

const std::vector<float>& samples() {
    static const std::vector<float> s = minute_of_speech();
    return s;
}

// Seconds of one NumPy reference extraction of the same minute, timed by the script itself.
double numpy_reference_seconds() {
    static const double seconds = [] {
        const auto raw = std::filesystem::temp_directory_path() / "velnor-bench-minute.f32";
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples().data()),
                   static_cast<std::streamsize>(samples().size() * sizeof(float)));
        const std::string cmd = "/usr/bin/python3 '" VELNOR_SOURCE_DIR
                                "/tools/fixtures/speech/speech.py' "
                                "--time-reference '" +
                                raw.string() + "' 3";
        double s = 0.0;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf", &s) != 1) s = 0.0;
            ::pclose(p);
        }
        std::filesystem::remove(raw);
        return s;
    }();
    return seconds;
}

void BM_Features60s(benchmark::State& state) {
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto f = tdtkit::audio::extract_features_raw(samples(), 16000, 1, {});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(f);
    }
    const double per_call = total / static_cast<double>(state.iterations());
    state.counters["x_realtime"] = static_cast<double>(kSeconds) / per_call;
    const double reference = numpy_reference_seconds();
    if (reference > 0.0) state.counters["x_numpy_reference"] = reference / per_call;
}
BENCHMARK(BM_Features60s)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The "answer" script decodes one step per encoder frame once past its first eight frames.
struct Decoding {
    tdtkit::model_tdt::ParakeetTDTModel model;
    tdtkit::FeatureMatrix features;
    std::size_t steps;
};

Decoding& decoding() {
    static Decoding d = [] {
        auto model = tdtkit::model_tdt::ParakeetTDTModel::from_pretrained(kFixtures / "model", {}, 11);
        if (!model) std::abort();
        auto f = tdtkit::audio::extract_features_raw(samples(), 16000, 1, {});
        if (!f) std::abort();
        const std::size_t steps = f->frames / 8;
        return Decoding{std::move(model).value(), std::move(f).value(), steps};
    }();
    return d;
}

void BM_ForwardPerStep(benchmark::State& state) {
    Decoding& d = decoding();
    std::size_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tdtkit::FeatureMatrix copy = d.features;
        state.ResumeTiming();
        const std::size_t before = g_allocations.load();
        auto out = d.model.forward(std::move(copy));
        allocations += g_allocations.load() - before;
        if (!out || out->tokens.size() != 6) state.SkipWithError("unexpected decoding");
    }
    const auto steps = static_cast<double>(d.steps * state.iterations());
    state.counters["steps"] = static_cast<double>(d.steps);
    state.counters["ns_per_step"] =
        benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_step"] = static_cast<double>(allocations) / steps;
}
BENCHMARK(BM_ForwardPerStep)->Unit(benchmark::kMillisecond);

// A session with the recogniser's own settings.
velnor::Result<ort::Session> fixture_session(const char* file) {
    ort::SessionOptions options;
    options.graph_optimization = ort::GraphOpt::Layout;
    options.intra_op_threads = 4;
    options.inter_op_threads = 1;
    return ort::Session::from_file(kFixtures / "model" / file, options);
}

// The reference: the runtime alone, running the decoder-joint network on inputs built once.
void BM_DecoderRunOnly(benchmark::State& state) {
    auto session = fixture_session("decoder_joint-model.onnx");
    if (!session) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    const std::array<float, 2> column = {100.0F, 0.0F};
    const std::array<std::int32_t, 1> target = {10};
    const std::array<std::int32_t, 1> one = {1};
    const std::vector<float> zeros(2 * 640, 0.0F);
    auto frame = ort::Tensor::f32({1, 2, 1}, column);
    auto targets = ort::Tensor::i32({1, 1}, target);
    auto length = ort::Tensor::i32({1}, one);
    auto s1 = ort::Tensor::f32({2, 1, 640}, zeros);
    auto s2 = ort::Tensor::f32({2, 1, 640}, zeros);
    const std::array<ort::Input, 5> inputs = {
        ort::Input{"encoder_outputs", *frame}, ort::Input{"targets", *targets},
        ort::Input{"target_length", *length}, ort::Input{"input_states_1", *s1},
        ort::Input{"input_states_2", *s2}};
    std::vector<std::string> names;
    for (const auto& info : session->outputs()) names.push_back(info.name);
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_allocations.load();
        auto out = session->run(inputs, names);
        allocations += g_allocations.load() - before;
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocs_per_run"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecoderRunOnly)->Unit(benchmark::kMicrosecond);

// The encoder's share of a forward call, to take out of the per-step figure.
void BM_EncoderRunOnly(benchmark::State& state) {
    auto session = fixture_session("encoder-model.onnx");
    if (!session) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    const tdtkit::FeatureMatrix& f = decoding().features;
    auto signal = ort::Tensor::f32({1, 128, static_cast<std::int64_t>(f.frames)}, f.data);
    const std::array<std::int64_t, 1> frames = {static_cast<std::int64_t>(f.frames)};
    auto length = ort::Tensor::i64({1}, frames);
    const std::array<ort::Input, 2> inputs = {ort::Input{"audio_signal", *signal},
                                              ort::Input{"length", *length}};
    const std::vector<std::string> names = {"outputs", "encoded_lengths"};
    for (auto _ : state) {
        auto out = session->run(inputs, names);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_EncoderRunOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
