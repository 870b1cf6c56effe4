/*
 * Loads a bundle's tokenizer, config and three ONNX graphs into a Cleaner and decodes one chunk of
 * text token by token, taking the highest-scoring id at each step. clean_one prefixes the task
 * text, tokenizes it, builds the steering (copy set and optional whitelist) and encodes once.
 * generate then runs the decoder without a past for the first token and the with-past decoder for
 * each later one. It feeds back the self-attention caches each run returns and keeps the
 * cross-attention caches from the first run. Decoding stops at eos or at a step limit derived from
 * the input length, and the result records which.
 */
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "cleanup/cleanup.hpp"
#include "common/file_read.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace cleanup {

namespace {

// Prepended to every input before tokenizing; its own ids are left out of the copy set, and their
// count is passed to the whitelist builder.
constexpr std::string_view kTaskPrefix = "clean: ";
// Cap on the input length counted toward the step limit, to which kExtraSteps is added: an input
// of 600 ids sets max_steps to 496 + 15 = 511.
constexpr size_t kMaxInputSteps = 496;
constexpr size_t kExtraSteps = 15;

// A missing key, a non-integer or an unsigned value beyond int64's range all yield nullopt, so the
// caller's default applies.
std::optional<int64_t> integer(const nlohmann::json& config, const char* key) {
    const auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

const char* env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !velnor::text::is_valid_utf8(value)) return nullptr;
    return value;
}

float read_copy_bias() {
    constexpr float kDefault = 2.5F;
    const char* text = env_text("VELNOR_COPY_BIAS");
    if (text == nullptr) return kDefault;
    std::string_view s(text);
    // A leading '+' is accepted as by the usual number readers; white space is not.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    float value = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
    // A parse failure, trailing text or an empty value falls back to the default; e.g. "2.5x"
    // stops before the x and is rejected.
    if (res.ec != std::errc() || res.ptr != s.data() + s.size() || s.empty()) return kDefault;
    return value;
}

// The mask stays on unless the variable is exactly "0"; a value that is not valid UTF-8 counts as
// unset.
bool read_decode_mask() {
    const char* text = env_text("VELNOR_DECODE_MASK");
    return text == nullptr || std::string_view(text) != "0";
}

// The readers of a bundle read regular files of sane sizes only, whatever a directory holds.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

velnor::Result<std::string> read_file(const std::filesystem::path& path) {
    auto read = velnor::read_regular_file(path, kMaxConfigBytes);
    if (!read.bytes) return velnor::error(path.string() + ": " + velnor::failure_text(read));
    return std::move(*read.bytes);
}

// What the runtime opens itself: a regular file no larger than a graph file can be.
velnor::Result<ort::Session> open_graph(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A failed status or size lookup does not refuse the file here; it is left to the runtime's
    // own open.
    if (!ec && status.type() != std::filesystem::file_type::regular)
        return velnor::error(path.string() + ": not a regular file");
    const auto size = std::filesystem::file_size(path, ec);
    // Compared against the per-file cap of the default unpack limits, 2 GiB.
    if (!ec && size > UnpackLimits{}.max_file_bytes)
        return velnor::error(path.string() + ": larger than " +
                             std::to_string(UnpackLimits{}.max_file_bytes) + " bytes");
    return ort::Session::from_file(path, ort::SessionOptions{});
}

std::vector<int64_t> widen(const std::vector<uint32_t>& ids) {
    return {ids.begin(), ids.end()};
}

// Builds names such as "present.0.decoder.key".
std::string cache_name(const char* kind, size_t layer, const char* part) {
    return std::string(kind) + "." + std::to_string(layer) + "." + part;
}

}  // namespace

velnor::Result<Cleaner> Cleaner::load(const std::filesystem::path& dir) {
    auto config_text = read_file(dir / "config.json");
    if (!config_text) return velnor::error(config_text.error());
    auto parsed = velnor::parse_json_unordered(*config_text);
    if (!parsed) return velnor::error(parsed.error());
    nlohmann::json config = std::move(parsed).value();
    // A config that parses to something other than an object is treated as empty, so every field
    // takes its default.
    if (!config.is_object()) config = nlohmann::json::object();

    auto tok = tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
    if (!tok) return velnor::error(tok.error());
    Cleaner cleaner(std::move(tok).value());
    cleaner.eos_ = integer(config, "eos_token_id").value_or(1);
    cleaner.decoder_start_ = integer(config, "decoder_start_token_id").value_or(0);
    const auto layers = integer(config, "num_decoder_layers");
    const auto fallback_layers = integer(config, "num_layers");
    // num_decoder_layers wins over num_layers; when both are missing or negative, layers_ is left
    // unchanged.
    if (layers && *layers >= 0)
        cleaner.layers_ = static_cast<size_t>(*layers);
    else if (fallback_layers && *fallback_layers >= 0)
        cleaner.layers_ = static_cast<size_t>(*fallback_layers);
    cleaner.copy_bias_ = read_copy_bias();
    cleaner.decode_mask_ = read_decode_mask();
    velnor::log("cleanup", "loading ONNX bundle (" + std::to_string(cleaner.layers_) +
                               " layers, copy_bias=" + float_text(cleaner.copy_bias_) +
                               ", mask=" + (cleaner.decode_mask_ ? "true" : "false") + ")");

    // Each graph must open; the first failure is returned before any session is stored.
    auto encoder = open_graph(dir / "encoder_model.onnx");
    if (!encoder) return velnor::error(encoder.error());
    auto decoder = open_graph(dir / "decoder_model.onnx");
    if (!decoder) return velnor::error(decoder.error());
    auto with_past = open_graph(dir / "decoder_with_past_model.onnx");
    if (!with_past) return velnor::error(with_past.error());
    cleaner.encoder_ = std::move(encoder).value();
    cleaner.decoder_ = std::move(decoder).value();
    cleaner.decoder_with_past_ = std::move(with_past).value();
    return cleaner;
}

// What steers the choice of each token: the input's own ids, which the copy bias favours (sorted), and
// the ids the mask allows (none: every id).
struct Cleaner::Steering {
    std::vector<int64_t> copy_set;
    std::optional<std::vector<int64_t>> whitelist;
};

// The encoder's view of the input, which every decoder run attends to.
struct Cleaner::Source {
    ort::Tensor attention;
    ort::Tensor hidden;
};

// The token just chosen and the caches the next run takes; caches[4 * i + j]: the layer's self-attention
// key and value, then its cross-attention key and value.
struct Cleaner::Decoding {
    // The token last chosen; generate appends it to the output only on the next pass, after
    // checking it against eos.
    size_t current = 0;
    std::vector<ort::Tensor> caches;
};

namespace {

// Names of the cache tensors, layer by layer.
struct CacheNames {
    // The first run's outputs are the logits, then four caches per layer in the same order as
    // past_names, so caches[k] feeds past_names[k].
    std::vector<std::string> first_outputs = {"logits"};
    // The with-past run returns only the self-attention caches, two per layer; the cross-attention
    // caches from the first run are reused unchanged.
    std::vector<std::string> step_outputs = {"logits"};
    std::vector<std::string> past_names;
};

CacheNames cache_names(size_t layers) {
    CacheNames names;
    for (size_t i = 0; i < layers; ++i) {
        for (const char* part : {"decoder.key", "decoder.value", "encoder.key", "encoder.value"}) {
            names.first_outputs.push_back(cache_name("present", i, part));
            names.past_names.push_back(cache_name("past_key_values", i, part));
        }
        names.step_outputs.push_back(cache_name("present", i, "decoder.key"));
        names.step_outputs.push_back(cache_name("present", i, "decoder.value"));
    }
    return names;
}

// Null when no whitelist was built, which is the case when the mask is off.
const std::vector<int64_t>* mask_of(const std::optional<std::vector<int64_t>>& whitelist) {
    return whitelist ? &*whitelist : nullptr;
}

}  // namespace

velnor::Result<Cleaner::Steering> Cleaner::steer(std::string_view text,
                                                 const std::vector<int64_t>& input_ids) const {
    Steering steering;
    std::vector<int64_t> prefix_ids;
    // The prefix is tokenized only when the copy bias or the mask needs its ids.
    if (copy_bias_ != 0.0F || decode_mask_) {
        const auto prefix = tokenizer_.encode(kTaskPrefix, false);
        if (!prefix) return velnor::error(prefix.error());
        prefix_ids = widen(*prefix);
    }
    std::vector<int64_t>& copy_set = steering.copy_set;
    if (copy_bias_ != 0.0F) {
        // Keeps input ids other than eos and the prefix's ids, sorted and deduplicated; e.g. ids
        // {5, 9, 5, 1} with eos 1 give {5, 9}.
        for (const int64_t id : input_ids)
            if (id != eos_ && std::find(prefix_ids.begin(), prefix_ids.end(), id) == prefix_ids.end())
                copy_set.push_back(id);
        std::sort(copy_set.begin(), copy_set.end());
        copy_set.erase(std::unique(copy_set.begin(), copy_set.end()), copy_set.end());
    }
    if (decode_mask_)
        steering.whitelist = build_whitelist(tokenizer_, text, input_ids, prefix_ids.size(), eos_);
    return steering;
}

velnor::Result<Cleaner::Source> Cleaner::encode(const std::vector<int64_t>& input_ids) const {
    const auto n = static_cast<int64_t>(input_ids.size());
    // The attention mask is all ones of shape [1, n], so every input position is attended to.
    const std::vector<int64_t> ones(input_ids.size(), 1);
    auto ids_tensor = ort::Tensor::i64({1, n}, input_ids);
    if (!ids_tensor) return velnor::error(ids_tensor.error());
    auto attention = ort::Tensor::i64({1, n}, ones);
    if (!attention) return velnor::error(attention.error());

    const std::vector<std::string> encoder_outputs = {"last_hidden_state"};
    const ort::Input encoder_inputs[] = {{"input_ids", *ids_tensor}, {"attention_mask", *attention}};
    auto encoded_run = encoder_.run(encoder_inputs, encoder_outputs);
    if (!encoded_run) return velnor::error(encoded_run.error());
    auto hidden = owned_f32(*encoded_run, "last_hidden_state");
    if (!hidden) return velnor::error(hidden.error());
    return Source{std::move(attention).value(), std::move(hidden).value()};
}

// The run without a past: the first token and every layer's caches.
velnor::Result<Cleaner::Decoding> Cleaner::first_step(const Source& source, const Steering& steering,
                                                      const std::vector<std::string>& first_outputs) const {
    // The decoder starts from the single start token, with no past passed in.
    auto start = ort::Tensor::i64({1, 1}, std::vector<int64_t>{decoder_start_});
    if (!start) return velnor::error(start.error());
    const ort::Input first_inputs[] = {{"encoder_attention_mask", source.attention},
                                       {"input_ids", *start},
                                       {"encoder_hidden_states", source.hidden}};
    auto first = decoder_.run(first_inputs, first_outputs);
    if (!first) return velnor::error(first.error());
    auto chosen = argmax_last(*first, steering.copy_set, mask_of(steering.whitelist), copy_bias_);
    if (!chosen) return velnor::error(chosen.error());
    Decoding decoding;
    decoding.current = *chosen;
    std::vector<ort::Tensor>& caches = decoding.caches;
    caches.reserve(layers_ * 4);
    // Index 0 is the logits and is skipped, so the caches line up with past_names.
    for (size_t k = 1; k < first_outputs.size(); ++k) {
        auto t = owned_f32(*first, first_outputs[k]);
        if (!t) return velnor::error(t.error());
        caches.push_back(std::move(t).value());
    }
    return decoding;
}

// Token after token until eos, or until the step limit of an input of `input_steps` ids.
velnor::Result<CleanResult> Cleaner::generate(const Source& source, const Steering& steering,
                                              size_t input_steps) const {
    const CacheNames names = cache_names(layers_);
    const std::vector<std::string>& step_outputs = names.step_outputs;
    const std::vector<std::string>& past_names = names.past_names;
    auto decoding = first_step(source, steering, names.first_outputs);
    if (!decoding) return velnor::error(decoding.error());
    size_t& current = decoding->current;
    std::vector<ort::Tensor>& caches = decoding->caches;
    const std::vector<int64_t>* mask = mask_of(steering.whitelist);

    // E.g. 20 input ids give max_steps 35; each pass appends one token before the limit check, so
    // at most max_steps + 1 tokens are output.
    const size_t max_steps = std::min(input_steps, kMaxInputSteps) + kExtraSteps;
    std::vector<uint32_t> output_ids;
    bool hit_limit = false;
    for (size_t step = 0;; ++step) {
        // eos is checked before appending, so it never reaches the output; an eos as the first
        // token gives an empty result.
        if (static_cast<int64_t>(current) == eos_) break;
        output_ids.push_back(static_cast<uint32_t>(current));
        auto token = ort::Tensor::i64({1, 1}, std::vector<int64_t>{static_cast<int64_t>(current)});
        if (!token) return velnor::error(token.error());
        std::vector<ort::Input> inputs = {{"encoder_attention_mask", source.attention},
                                          {"input_ids", *token},
                                          {"encoder_hidden_states", source.hidden}};
        // The three fixed inputs come first, followed by every cache in past_names order.
        inputs.reserve(3 + past_names.size());
        for (size_t k = 0; k < past_names.size(); ++k) inputs.push_back({past_names[k], caches[k]});
        auto run = decoder_with_past_.run(inputs, step_outputs);
        if (!run) return velnor::error(run.error());
        auto next = argmax_last(*run, steering.copy_set, mask, copy_bias_);
        if (!next) return velnor::error(next.error());
        current = *next;
        // Only the self-attention entries (j 0 and 1 of each group of four) are replaced;
        // step_outputs[1 + 2i + j] holds layer i's key, then its value.
        for (size_t i = 0; i < layers_; ++i) {
            for (size_t j = 0; j < 2; ++j) {
                auto t = owned_f32(*run, step_outputs[1 + 2 * i + j]);
                if (!t) return velnor::error(t.error());
                caches[4 * i + j] = std::move(t).value();
            }
        }
        // Checked after the run, so the token chosen at the limit is dropped and hit_limit marks
        // the result as cut off.
        if (step == max_steps) {
            hit_limit = true;
            break;
        }
    }

    const auto decoded = tokenizer_.decode(output_ids, true);
    if (!decoded) return velnor::error(decoded.error());
    return CleanResult{std::string(velnor::text::trim(*decoded)), hit_limit};
}

velnor::Result<CleanResult> Cleaner::clean_one(std::string_view text) const {
    // The model gets the prefixed text, while steer receives the bare text for the whitelist.
    const std::string model_input = std::string(kTaskPrefix) + std::string(text);
    const auto encoded = tokenizer_.encode(model_input, true);
    if (!encoded) return velnor::error(encoded.error());
    const std::vector<int64_t> input_ids = widen(*encoded);

    const auto steering = steer(text, input_ids);
    if (!steering) return velnor::error(steering.error());
    const auto source = encode(input_ids);
    if (!source) return velnor::error(source.error());
    // The step limit follows the tokenized length, including the prefix and any special tokens.
    return generate(*source, *steering, input_ids.size());
}

}  // namespace cleanup
