#include "tdt/model_tdt.hpp"

#include <array>
#include <string>

namespace tdtkit::model_tdt {
namespace {

constexpr std::int64_t kStateLayers = 2;
constexpr std::int64_t kStateSize = 640;

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

std::string type_mismatch(const ort::Tensor& t, std::string_view wanted) {
    return "expected a tensor of " + std::string(wanted) + ", got " +
           std::string(ort::element_type_name(t.element_type()));
}

Result<ort::Session> open_session(const std::filesystem::path& path, const execution::ModelConfig& config) {
    Result<ort::SessionOptions> options = config.apply_to_session_builder(ort::SessionOptions{});
    if (!options) return options.take_error();
    velnor::Result<ort::Session> session = ort::Session::from_file(path, *options);
    if (!session) return Error::ort(session.error());
    return std::move(session).value();
}

// A recurrent state rebuilt with the first three dimensions of the decoder's output.
struct State {
    std::vector<std::int64_t> shape{kStateLayers, 1, kStateSize};
    std::vector<float> data = std::vector<float>(kStateLayers * kStateSize, 0.0F);

    Result<void> update(const ort::Tensor* out, const char* label) {
        if (out == nullptr || out->element_type() != ort::ElementType::Float) return {};
        const std::vector<std::int64_t>& s = out->shape();
        if (s.size() < 3) {
            return Error::model(std::string("Failed to update ") + label + ": expected 3 dimensions, got " +
                                shape_text(s));
        }
        const std::int64_t count = s[0] * s[1] * s[2];
        const std::span<const float> values = out->f32_data();
        if (s[0] < 0 || s[1] < 0 || s[2] < 0 || static_cast<std::uint64_t>(count) != values.size()) {
            return Error::model(std::string("Failed to update ") + label + ": shape " +
                                shape_text({s[0], s[1], s[2]}) + " does not fit " +
                                std::to_string(values.size()) + " values");
        }
        shape.assign(s.begin(), s.begin() + 3);
        data.assign(values.begin(), values.end());
        return {};
    }
};

}  // namespace

std::size_t greedy_argmax(std::span<const float> scores) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < scores.size(); ++i) {
        if (!(scores[best] > scores[i])) best = i;
    }
    return best;
}

Result<ParakeetTDTModel> ParakeetTDTModel::from_pretrained(const std::filesystem::path& directory,
                                                           const execution::ModelConfig& config,
                                                           std::uint64_t vocab_size) {
    Result<std::filesystem::path> encoder_path = find_encoder(directory);
    if (!encoder_path) return encoder_path.take_error();
    Result<std::filesystem::path> decoder_path = find_decoder_joint(directory);
    if (!decoder_path) return decoder_path.take_error();
    Result<ort::Session> encoder = open_session(*encoder_path, config);
    if (!encoder) return encoder.take_error();
    Result<ort::Session> decoder = open_session(*decoder_path, config);
    if (!decoder) return decoder.take_error();
    return ParakeetTDTModel(std::move(encoder).value(), std::move(decoder).value(), vocab_size);
}

Result<DecodedTokens> ParakeetTDTModel::forward(FeatureMatrix features) const {
    const auto frames = static_cast<std::int64_t>(features.frames);
    if (features.bins != 128 || features.data.size() != features.bins * features.frames) {
        return Error::model("Failed to reshape encoder input: cannot shape " +
                            std::to_string(features.data.size()) + " values as [1, 128, " +
                            std::to_string(frames) + "]");
    }
    velnor::Result<ort::Tensor> signal = ort::Tensor::f32({1, 128, frames}, features.data);
    if (!signal) return Error::ort(signal.error());
    features = {};
    const std::array<std::int64_t, 1> length_value = {frames};
    velnor::Result<ort::Tensor> length = ort::Tensor::i64({1}, length_value);
    if (!length) return Error::ort(length.error());

    std::vector<std::string> encoder_outputs;
    for (const ort::ValueInfo& info : encoder_.outputs()) encoder_outputs.push_back(info.name);
    const std::array<ort::Input, 2> encoder_inputs = {ort::Input{"audio_signal", *signal},
                                                      ort::Input{"length", *length}};
    velnor::Result<ort::Outputs> encoded = encoder_.run(encoder_inputs, encoder_outputs);
    if (!encoded) return Error::ort(encoded.error());

    const ort::Tensor* out = encoded->get("outputs");
    if (out == nullptr) return Error::model("Failed to extract encoder output: no output named \"outputs\"");
    if (out->element_type() != ort::ElementType::Float) {
        return Error::model("Failed to extract encoder output: " + type_mismatch(*out, "f32"));
    }
    const ort::Tensor* lengths = encoded->get("encoded_lengths");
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
    // Only index 0 of the first dimension is read.
    const std::vector<float> encoder_frames(enc_data.begin(), enc_data.begin() + dims * enc_frames);
    encoded = velnor::Error{};

    const std::uint64_t vocab = vocab_size_;
    const auto blank = static_cast<std::int32_t>(vocab - 1);
    const auto total = static_cast<std::uint64_t>(enc_frames);
    const std::vector<std::string> decoder_outputs = [&] {
        std::vector<std::string> names;
        for (const ort::ValueInfo& info : decoder_joint_.outputs()) names.push_back(info.name);
        return names;
    }();

    DecodedTokens result;
    State state1;
    State state2;
    std::int32_t last_token = blank;
    std::uint64_t t = 0;
    std::uint64_t emitted_here = 0;
    std::vector<float> column(static_cast<std::size_t>(dims));
    while (t < total) {
        for (std::int64_t d = 0; d < dims; ++d) {
            column[static_cast<std::size_t>(d)] =
                encoder_frames[static_cast<std::size_t>(d * enc_frames) + t];
        }
        velnor::Result<ort::Tensor> frame = ort::Tensor::f32({1, dims, 1}, column);
        if (!frame) return Error::model("Failed to reshape frame: " + frame.error());
        const std::array<std::int32_t, 1> target_value = {last_token};
        velnor::Result<ort::Tensor> targets = ort::Tensor::i32({1, 1}, target_value);
        if (!targets) return Error::model("Failed to create targets: " + targets.error());
        const std::array<std::int32_t, 1> one = {1};
        velnor::Result<ort::Tensor> target_length = ort::Tensor::i32({1}, one);
        if (!target_length) return Error::ort(target_length.error());
        velnor::Result<ort::Tensor> s1 = ort::Tensor::f32(state1.shape, state1.data);
        if (!s1) return Error::ort(s1.error());
        velnor::Result<ort::Tensor> s2 = ort::Tensor::f32(state2.shape, state2.data);
        if (!s2) return Error::ort(s2.error());

        const std::array<ort::Input, 5> inputs = {
            ort::Input{"encoder_outputs", *frame}, ort::Input{"targets", *targets},
            ort::Input{"target_length", *target_length}, ort::Input{"input_states_1", *s1},
            ort::Input{"input_states_2", *s2}};
        velnor::Result<ort::Outputs> step = decoder_joint_.run(inputs, decoder_outputs);
        if (!step) return Error::ort(step.error());

        const ort::Tensor* logits = step->get("outputs");
        if (logits == nullptr) return Error::model("Failed to extract logits: no output named \"outputs\"");
        if (logits->element_type() != ort::ElementType::Float) {
            return Error::model("Failed to extract logits: " + type_mismatch(*logits, "f32"));
        }
        const std::span<const float> scores = logits->f32_data();
        const std::size_t token_count = std::min<std::size_t>(scores.size(), vocab);
        const std::uint64_t token =
            token_count == 0 ? static_cast<std::uint64_t>(blank) : greedy_argmax(scores.first(token_count));
        const std::uint64_t duration = greedy_argmax(scores.subspan(token_count));

        if (token != static_cast<std::uint64_t>(blank)) {
            if (Result<void> r = state1.update(step->get("output_states_1"), "state_h"); !r)
                return r.take_error();
            if (Result<void> r = state2.update(step->get("output_states_2"), "state_c"); !r)
                return r.take_error();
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

}  // namespace tdtkit::model_tdt
