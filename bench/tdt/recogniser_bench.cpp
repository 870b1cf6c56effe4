// The recogniser against plain runs of the inference runtime, on a model of the published sizes:
//
//   tdt_recogniser_bench MODEL_DIR ours|runtime|both|threads SECONDS REPEAT
//
// "ours" transcribes SECONDS of audio with the recogniser (features, encoder, greedy decoding, text) as
// the speech engine builds it: from the optimized copies it keeps beside the model files (made first
// when missing), warmed up once; "runtime" runs two sessions built from the model files themselves with the
// same settings, on the same features made beforehand: the encoder once, then the decoder-joint network step
// by step on tensors bound once, following the same greedy rule, with nothing else around it. "ours" and
// "runtime" each run in a process of their own, so that the peak resident memory is theirs; "both" alternates
// the two in one process, run after run, for the time on a machine whose load changes. Prints one line:
// seconds=<median of REPEAT> min_seconds=<least> [runtime_seconds=... runtime_min_seconds=...
// paired_ratio=<median of the rounds' ratios>] first_seconds=<the first transcription after the load, of
// "ours" when it runs> peak_rss_kib=<n> tokens=<n>. "threads" compares thread counts (thread_counts below).
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "model/store.hpp"
#include "ort/ort.hpp"
#include "tdt/audio.hpp"
#include "tdt/model_tdt.hpp"
#include "tdt/parakeet_tdt.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kVocab = 8193;

std::vector<float> speech_like(std::size_t seconds) {
    std::vector<float> s(seconds * 16000);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        s[i] =
            static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    return s;
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

// One utterance through the sessions alone; answers the number of tokens emitted, or -1.
long runtime_only(const ort::Session& encoder, const ort::Session& decoder, tdtkit::FeatureMatrix& features) {
    const auto frames = static_cast<std::int64_t>(features.frames);
    auto signal = ort::Tensor::f32_over({1, 128, frames}, features.data);
    const std::array<std::int64_t, 1> n = {frames};
    auto length = ort::Tensor::i64({1}, n);
    const std::array<ort::Input, 2> inputs = {ort::Input{"audio_signal", *signal},
                                              ort::Input{"length", *length}};
    const std::vector<std::string> names = {"outputs", "encoded_lengths"};
    auto encoded = encoder.run(inputs, names);
    if (!encoded) return -1;
    const ort::Tensor* e = encoded->get("outputs");
    const std::int64_t dims = e->shape()[1];
    const auto total = static_cast<std::size_t>(e->shape()[2]);
    const float* data = e->f32_data().data();

    auto frame = ort::Tensor::zeros(ort::ElementType::Float, {1, dims, 1});
    auto targets = ort::Tensor::zeros(ort::ElementType::Int32, {1, 1});
    const std::array<std::int32_t, 1> one = {1};
    auto target_length = ort::Tensor::i32({1}, one);
    std::array<velnor::Result<ort::Tensor>, 2> in_states = {
        ort::Tensor::zeros(ort::ElementType::Float, {2, 1, 640}),
        ort::Tensor::zeros(ort::ElementType::Float, {2, 1, 640})};
    std::array<velnor::Result<ort::Tensor>, 2> out_states = {
        ort::Tensor::zeros(ort::ElementType::Float, {2, 1, 640}),
        ort::Tensor::zeros(ort::ElementType::Float, {2, 1, 640})};
    auto logits =
        ort::Tensor::zeros(ort::ElementType::Float, {1, 1, 1, static_cast<std::int64_t>(kVocab) + 5});
    auto lengths = ort::Tensor::zeros(ort::ElementType::Int32, {1});
    auto binding = ort::Binding::make(decoder);
    if (!binding || !binding->bind_input("encoder_outputs", *frame) ||
        !binding->bind_input("targets", *targets) || !binding->bind_input("target_length", *target_length) ||
        !binding->bind_input("input_states_1", *in_states[0]) ||
        !binding->bind_input("input_states_2", *in_states[1]) || !binding->bind_output("outputs", *logits) ||
        !binding->bind_output("prednet_lengths", *lengths) ||
        !binding->bind_output("output_states_1", *out_states[0]) ||
        !binding->bind_output("output_states_2", *out_states[1])) {
        return -1;
    }
    const auto blank = static_cast<std::int32_t>(kVocab - 1);
    targets->i32_data()[0] = blank;
    std::span<float> column = frame->f32_data();
    long tokens = 0;
    std::size_t emitted = 0;
    for (std::size_t t = 0; t < total;) {
        for (std::int64_t d = 0; d < dims; ++d) column[static_cast<std::size_t>(d)] = data[d * total + t];
        if (!binding->run()) return -1;
        const std::span<const float> scores = logits->f32_data();
        const std::size_t token = tdtkit::model_tdt::greedy_argmax(scores.first(kVocab));
        const std::size_t duration = tdtkit::model_tdt::greedy_argmax(scores.subspan(kVocab));
        if (token != static_cast<std::size_t>(blank)) {
            for (std::size_t s = 0; s < 2; ++s) {
                std::memcpy(in_states[s]->f32_data().data(), out_states[s]->f32_data().data(), 2 * 640 * 4);
            }
            targets->i32_data()[0] = static_cast<std::int32_t>(token);
            ++emitted;
            ++tokens;
        }
        if (duration > 0) {
            t += duration;
            emitted = 0;
        } else if (token == static_cast<std::size_t>(blank) ||
                   emitted >= tdtkit::model_tdt::kMaxSymbolsPerFrame) {
            t += 1;
            emitted = 0;
        }
    }
    return tokens;
}

}  // namespace

// The recogniser built with the thread count it chooses and with each count from 1 to 4 set by hand,
// taking turns REPEAT rounds in this process, each built afresh in each round (so that none keeps a
// placement of its threads or memory that favours it) and warmed up before its timed run; prints
// chosen_threads, each one's median (chosen_seconds, threads_N_seconds), best_threads and x_best, the
// median of the rounds' ratios of the chosen to the best.
int thread_counts(const std::string& dir, const std::vector<float>& audio, int repeat) {
    constexpr std::uint64_t kKinds = 5;  // [0] chooses, [n] has n threads
    std::vector<std::vector<double>> times(kKinds);
    for (int round = 0; round < repeat; ++round) {
        for (std::uint64_t k = 0; k < kKinds; ++k) {
            const std::uint64_t n = (k + static_cast<std::uint64_t>(round)) % kKinds;
            tdtkit::execution::ModelConfig config;
            config.optimized_dir = model::optimized_dir(dir);
            if (n > 0) config.intra_threads = n;
            auto recogniser = tdtkit::parakeet_tdt::ParakeetTDT::from_pretrained(dir, config);
            if (!recogniser) return fail(recogniser.error().display());
            recogniser->warm_up();
            const auto start = Clock::now();
            if (!recogniser->transcribe_samples(audio, 16000, 1, std::nullopt)) return fail("a run failed");
            times[n].push_back(since(start));
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::size_t best = 1;
    for (std::size_t n = 2; n < kKinds; ++n) {
        if (median(times[n]) < median(times[best])) best = n;
    }
    std::vector<double> ratios;
    for (std::size_t r = 0; r < times[0].size(); ++r) ratios.push_back(times[0][r] / times[best][r]);
    std::printf("chosen_threads=%llu chosen_seconds=%.6f",
                static_cast<unsigned long long>(tdtkit::execution::automatic_intra_threads()), median(times[0]));
    for (std::size_t n = 1; n < kKinds; ++n) std::printf(" threads_%zu_seconds=%.6f", n, median(times[n]));
    std::printf(" best_threads=%zu x_best=%.4f\n", best, median(ratios));
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: tdt_recogniser_bench MODEL_DIR ours|runtime|both|threads SECONDS REPEAT");
    const std::string dir = argv[1];
    const std::string mode = argv[2];
    const auto seconds = static_cast<std::size_t>(std::stoul(argv[3]));
    const int repeat = std::stoi(argv[4]);
    const std::vector<float> audio = speech_like(seconds);
    if (mode == "threads") return thread_counts(dir, audio, repeat);
    std::vector<double> times;
    std::vector<double> runtime_times;
    double first_seconds = 0;  // the first transcription after the load
    long tokens = 0;
    const bool with_ours = mode == "ours" || mode == "both";
    const bool with_runtime = mode == "runtime" || mode == "both";
    if (!with_ours && !with_runtime) return fail("mode must be ours, runtime or both");
    std::optional<tdtkit::parakeet_tdt::ParakeetTDT> recogniser;
    if (with_ours) {
        // As the speech engine builds it: its optimized copies kept beside the model files.
        tdtkit::execution::ModelConfig config;
        config.optimized_dir = model::optimized_dir(dir);
        auto loaded = tdtkit::parakeet_tdt::ParakeetTDT::from_pretrained(dir, config);
        if (!loaded) return fail(loaded.error().display());
        for (const std::string& note : loaded->load_notes()) std::fprintf(stderr, "%s\n", note.c_str());
        loaded->warm_up();
        recogniser.emplace(std::move(loaded).value());
    }
    // The runtime as it comes: the model files themselves, the same thread counts.
    ort::SessionOptions options;
    options.graph_optimization = ort::GraphOpt::Layout;
    options.intra_op_threads = static_cast<int>(tdtkit::execution::automatic_intra_threads());
    options.inter_op_threads = 1;
    std::optional<ort::Session> encoder, decoder;
    std::optional<tdtkit::FeatureMatrix> features;
    if (with_runtime) {
        auto e = ort::Session::from_file(dir + "/encoder-model.onnx", options);
        auto d = ort::Session::from_file(dir + "/decoder_joint-model.onnx", options);
        if (!e || !d) return fail("the model does not load");
        encoder.emplace(std::move(e).value());
        decoder.emplace(std::move(d).value());
        auto f = tdtkit::audio::extract_features_raw(audio, 16000, 1, {});
        if (!f) return fail(f.error().display());
        features.emplace(std::move(f).value());
    }
    long runtime_tokens = -1;
    const auto run_ours = [&](bool timed) -> bool {
        std::vector<float> input = audio;
        const auto start = Clock::now();
        auto out = recogniser->transcribe_samples(std::move(input), 16000, 1, std::nullopt);
        if (!out) return false;
        if (timed) times.push_back(since(start));
        if (!timed) first_seconds = since(start);
        tokens = static_cast<long>(out->tokens.size());
        return true;
    };
    const auto run_runtime = [&](bool timed) -> bool {
        tdtkit::FeatureMatrix copy = *features;
        const auto start = Clock::now();
        runtime_tokens = runtime_only(*encoder, *decoder, copy);
        if (timed) (with_ours ? runtime_times : times).push_back(since(start));
        if (!timed && !with_ours) first_seconds = since(start);
        return runtime_tokens >= 0;
    };
    // The first round warms the sessions up; the order within a round alternates.
    for (int i = 0; i <= repeat; ++i) {
        const bool ours_first = i % 2 == 0;
        if (with_ours && ours_first && !run_ours(i > 0)) return fail("the recogniser failed");
        if (with_runtime && !run_runtime(i > 0)) return fail("a run failed");
        if (with_ours && !ours_first && !run_ours(i > 0)) return fail("the recogniser failed");
    }
    if (!with_ours) tokens = runtime_tokens;
    if (with_ours && with_runtime && tokens != runtime_tokens)
        return fail("the two decoded different tokens");
    // Each round's two runs are neighbours in time: the median of their ratios is what the machine's
    // changing load disturbs least.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < runtime_times.size() && i < times.size(); ++i) {
        ratios.push_back(times[i] / runtime_times[i]);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(times.begin(), times.end());
    std::sort(runtime_times.begin(), runtime_times.end());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds=%.6f min_seconds=%.6f", times[times.size() / 2], times.front());
    if (!runtime_times.empty()) {
        std::printf(" runtime_seconds=%.6f runtime_min_seconds=%.6f paired_ratio=%.4f",
                    runtime_times[runtime_times.size() / 2], runtime_times.front(),
                    ratios[ratios.size() / 2]);
    }
    std::printf(" first_seconds=%.6f peak_rss_kib=%ld tokens=%ld\n", first_seconds, usage.ru_maxrss, tokens);
    return 0;
}
