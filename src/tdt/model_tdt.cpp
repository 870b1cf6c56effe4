#include "tdt/model_tdt.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "tdt/joint_runner.hpp"
#include "tdt/optimized.hpp"

namespace tdtkit::model_tdt {
namespace {

using detail::shape_text;
using detail::type_mismatch;

Result<ort::Session> open_session(const std::filesystem::path& path, const execution::ModelConfig& config,
                                  std::vector<std::string>& notes) {
    Result<ort::SessionOptions> options = config.apply_to_session_builder(ort::SessionOptions{});
    if (!options) return options.take_error();
    if (config.optimized_dir) {
        Result<optimized::Opened> opened = optimized::open_session(path, *config.optimized_dir, *options);
        if (!opened) return opened.take_error();
        if (opened->note) notes.push_back(std::move(*opened->note));
        return std::move(opened->session);
    }
    velnor::Result<ort::Session> session = ort::Session::from_file(path, *options);
    if (!session) return Error::ort(session.error());
    return std::move(session).value();
}

// The rule of the running maximum, one element at a time.
std::size_t replace_unless_greater(std::span<const float> scores) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < scores.size(); ++i) {
        if (!(scores[best] > scores[i])) best = i;
    }
    return best;
}

// Columns of E [D, T'] served from a transposed copy of the 16 frames around them: one pass over E
// for every 16 frames instead of D scattered loads, each on its own page, for every step.
class EncoderColumns {
  public:
    EncoderColumns(const float* e, std::size_t dims, std::size_t frames)
        : e_(e), dims_(dims), frames_(frames), block_(kBlock * dims) {}

    std::span<const float> at(std::size_t t) {
        if (t < first_ || t >= first_ + kBlock) fill(t - t % kBlock);
        return {block_.data() + (t - first_) * dims_, dims_};
    }

  private:
    static constexpr std::size_t kBlock = 16;

    void fill(std::size_t first) {
        first_ = first;
        const std::size_t count = std::min(kBlock, frames_ - first);
        for (std::size_t d = 0; d < dims_; ++d) {
            const float* row = e_ + d * frames_ + first;
            for (std::size_t b = 0; b < count; ++b) block_[b * dims_ + d] = row[b];
        }
    }

    const float* e_;
    std::size_t dims_;
    std::size_t frames_;
    std::vector<float> block_;
    std::size_t first_ = std::numeric_limits<std::size_t>::max() - kBlock;
};

// Without NaN the rule picks the last position of the largest value. Lanes each keep their largest
// value and its latest position, so no element waits for the one before; a NaN anywhere (or an
// infinity, which the NaN test cannot tell apart) takes the rule itself.
[[gnu::always_inline]] inline std::size_t lane_argmax(std::span<const float> scores) {
    using F16 = float __attribute__((vector_size(64)));
    using I16 = std::int32_t __attribute__((vector_size(64)));
    constexpr std::size_t kLanes = 16;
    const std::size_t n = scores.size();
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return replace_unless_greater(scores);
    }
    const float* s = scores.data();
    const float low = -std::numeric_limits<float>::infinity();
    const I16 step = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Two running maxima side by side, to hide each one's latency.
    F16 top_a = low - F16{};
    F16 top_b = top_a;
    I16 at_a{};
    I16 at_b{};
    F16 poison{};  // x - x is 0 for every finite x, NaN for a NaN (and for an infinity)
    std::size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        F16 a;
        F16 b;
        std::memcpy(&a, s + i, sizeof a);
        std::memcpy(&b, s + i + kLanes, sizeof b);
        const I16 later_a = a >= top_a;
        const I16 later_b = b >= top_b;
        poison += (a - a) + (b - b);
        top_a = later_a ? a : top_a;
        top_b = later_b ? b : top_b;
        const I16 index = step + static_cast<std::int32_t>(i);
        at_a = later_a ? index : at_a;
        at_b = later_b ? index + static_cast<std::int32_t>(kLanes) : at_b;
    }
    float best = low;
    std::int64_t best_at = -1;
    bool nan = false;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        nan = nan || poison[lane] != 0.0F;
        if (i == 0) continue;  // no lane saw an element
        for (const auto& [top, at] :
             {std::pair{top_a[lane], at_a[lane]}, std::pair{top_b[lane], at_b[lane]}}) {
            if (top > best || (top == best && at > best_at)) {
                best = top;
                best_at = at;
            }
        }
    }
    for (; i < n; ++i) {
        nan = nan || s[i] != s[i];
        if (s[i] >= best) {
            best = s[i];
            best_at = static_cast<std::int64_t>(i);
        }
    }
    if (nan) return replace_unless_greater(scores);
    return best_at < 0 ? 0 : static_cast<std::size_t>(best_at);
}

// The same loop built for each vector width the processor may have; the widest it has is chosen at
// the first call (not by the loader, whose early resolvers a sanitizer's runtime cannot yet serve).
[[gnu::target("avx512f")]] std::size_t argmax_avx512(std::span<const float> scores) {
    return lane_argmax(scores);
}

[[gnu::target("avx2")]] std::size_t argmax_avx2(std::span<const float> scores) {
    return lane_argmax(scores);
}

std::size_t argmax_baseline(std::span<const float> scores) {
    return lane_argmax(scores);
}

}  // namespace

std::size_t greedy_argmax(std::span<const float> scores) {
    using Argmax = std::size_t (*)(std::span<const float>);
    static const Argmax chosen = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return &argmax_avx512;
        if (__builtin_cpu_supports("avx2")) return &argmax_avx2;
        return &argmax_baseline;
    }();
    return chosen(scores);
}

Result<ParakeetTDTModel> ParakeetTDTModel::from_pretrained(const std::filesystem::path& directory,
                                                           const execution::ModelConfig& config,
                                                           std::uint64_t vocab_size) {
    Result<std::filesystem::path> encoder_path = find_encoder(directory);
    if (!encoder_path) return encoder_path.take_error();
    Result<std::filesystem::path> decoder_path = find_decoder_joint(directory);
    if (!decoder_path) return decoder_path.take_error();
    std::vector<std::string> notes;
    Result<ort::Session> encoder = open_session(*encoder_path, config, notes);
    if (!encoder) return encoder.take_error();
    Result<ort::Session> decoder = open_session(*decoder_path, config, notes);
    if (!decoder) return decoder.take_error();
    return ParakeetTDTModel(std::move(encoder).value(), std::move(decoder).value(), vocab_size,
                            std::move(notes));
}

namespace {

// The encoder run once over the features, which are released as soon as it is done.
Result<ort::Outputs> run_encoder(const ort::Session& encoder, FeatureMatrix features) {
    const auto frames = static_cast<std::int64_t>(features.frames);
    if (features.bins != 128 || features.data.size() != features.bins * features.frames) {
        return Error::model("Failed to reshape encoder input: cannot shape " +
                            std::to_string(features.data.size()) + " values as [1, 128, " +
                            std::to_string(frames) + "]");
    }
    // The features are ours until the end of the call: the runtime reads them where they are.
    velnor::Result<ort::Tensor> signal = ort::Tensor::f32_over({1, 128, frames}, features.data);
    if (!signal) return Error::ort(signal.error());
    const std::array<std::int64_t, 1> length_value = {frames};
    velnor::Result<ort::Tensor> length = ort::Tensor::i64({1}, length_value);
    if (!length) return Error::ort(length.error());

    std::vector<std::string> encoder_outputs;
    for (const ort::ValueInfo& info : encoder.outputs()) encoder_outputs.push_back(info.name);
    const std::array<ort::Input, 2> encoder_inputs = {ort::Input{"audio_signal", *signal},
                                                      ort::Input{"length", *length}};
    velnor::Result<ort::Outputs> encoded = encoder.run(encoder_inputs, encoder_outputs);
    if (!encoded) return Error::ort(encoded.error());
    signal = velnor::Error{};
    features = {};
    return std::move(encoded).value();
}

// E [D, T'] read where the runtime put it, for the whole decoding; only index 0 of the first
// dimension is read.
struct EncoderFrames {
    const float* data;
    std::int64_t dims;
    std::int64_t frames;
};

Result<EncoderFrames> encoder_frames(const ort::Outputs& encoded) {
    const ort::Tensor* out = encoded.get("outputs");
    if (out == nullptr) return Error::model("Failed to extract encoder output: no output named \"outputs\"");
    if (out->element_type() != ort::ElementType::Float) {
        return Error::model("Failed to extract encoder output: " + type_mismatch(*out, "f32"));
    }
    const ort::Tensor* lengths = encoded.get("encoded_lengths");
    if (lengths == nullptr) {
        return Error::model("Failed to extract encoder lengths: no output named \"encoded_lengths\"");
    }
    if (lengths->element_type() != ort::ElementType::Int64) {
        return Error::model("Failed to extract encoder lengths: " + type_mismatch(*lengths, "i64"));
    }
    if (lengths->i64_data().empty()) return Error::model("Failed to extract encoder lengths: no elements");
    if (out->shape().size() != 3) {
        return Error::model("Expected 3D encoder output, got shape: " + shape_text(out->shape()));
    }
    const std::int64_t dims = out->shape()[1];
    const std::int64_t enc_frames = out->shape()[2];
    const std::span<const float> enc_data = out->f32_data();
    if (out->shape()[0] < 1 || dims < 0 || enc_frames < 0 ||
        enc_data.size() < static_cast<std::uint64_t>(dims * enc_frames)) {
        return Error::model("Failed to create encoder array: " + std::to_string(enc_data.size()) +
                            " values do not fit the shape " + shape_text(out->shape()));
    }
    return EncoderFrames{enc_data.data(), dims, enc_frames};
}

// The decoder-joint network step by step over E: a token and a duration per step, the blank (the last
// id) emitting nothing.
Result<DecodedTokens> decode_greedy(const ort::Session& decoder_joint, const EncoderFrames& encoded,
                                    std::uint64_t vocab) {
    const float* encoder_frames = encoded.data;
    const std::int64_t dims = encoded.dims;
    const auto blank = static_cast<std::int32_t>(vocab - 1);
    const auto total = static_cast<std::uint64_t>(encoded.frames);
    DecodedTokens result;
    if (total == 0) return result;

    Result<detail::JointRunner> runner = detail::JointRunner::make(decoder_joint, dims, blank);
    if (!runner) return runner.take_error();
    result.tokens.reserve(total);
    result.frames.reserve(total);
    result.durations.reserve(total);
    const std::span<float> column = runner->frame();
    EncoderColumns columns(encoder_frames, static_cast<std::size_t>(dims), total);
    std::int32_t last_token = blank;
    std::uint64_t t = 0;
    std::uint64_t emitted_here = 0;
    while (t < total) {
        const std::span<const float> source = columns.at(t);
        std::copy(source.begin(), source.end(), column.begin());
        runner->set_target(last_token);
        Result<std::span<const float>> scores = runner->run();
        if (!scores) return scores.take_error();

        const std::size_t token_count = std::min<std::size_t>(scores->size(), vocab);
        const std::uint64_t token =
            token_count == 0 ? static_cast<std::uint64_t>(blank) : greedy_argmax(scores->first(token_count));
        const std::uint64_t duration = greedy_argmax(scores->subspan(token_count));

        if (token != static_cast<std::uint64_t>(blank)) {
            if (Result<void> r = runner->take_states(); !r) return r.take_error();
            result.tokens.push_back(token);
            result.frames.push_back(t);
            result.durations.push_back(duration);
            last_token = static_cast<std::int32_t>(token);
            ++emitted_here;
        }

        if (duration > 0) {
            t += duration;
            emitted_here = 0;
        } else if (token == static_cast<std::uint64_t>(blank) || emitted_here >= kMaxSymbolsPerFrame) {
            t += 1;
            emitted_here = 0;
        }
    }
    return result;
}

}  // namespace

Result<DecodedTokens> ParakeetTDTModel::forward(FeatureMatrix features) const {
    Result<ort::Outputs> encoded = run_encoder(encoder_, std::move(features));
    if (!encoded) return encoded.take_error();
    Result<EncoderFrames> frames = encoder_frames(*encoded);
    if (!frames) return frames.take_error();
    return decode_greedy(decoder_joint_, *frames, vocab_size_);
}

}  // namespace tdtkit::model_tdt
