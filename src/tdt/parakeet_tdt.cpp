/*
 * Loads a model directory and turns audio samples into text. Loading checks that the path is a
 * directory holding vocab.txt, reads the vocabulary, and opens the encoder and decoder-joint
 * sessions sized by it. Transcription extracts features from the samples, runs the model over
 * them, and passes the tokens with their frames to the decoder.
 */
#include "tdt/parakeet_tdt.hpp"

#include <system_error>

#include "tdt/audio.hpp"
#include "tdt/unicode.hpp"

namespace tdtkit::parakeet_tdt {

Result<ParakeetTDT> ParakeetTDT::from_pretrained(const std::filesystem::path& directory,
                                                 std::optional<execution::ModelConfig> config) {
    const std::string shown = unicode::to_valid_utf8(directory.native());
    std::error_code ec;
    // With an error code, an unreadable path counts as not a directory instead of throwing.
    if (!std::filesystem::is_directory(directory, ec)) {
        return Error::config("TDT model path must be a directory: " + shown);
    }
    const std::filesystem::path vocab_path = directory / "vocab.txt";
    if (!model_tdt::metadata_readable(vocab_path)) return Error::config("vocab.txt not found in " + shown);

    const execution::ModelConfig model_config = config.value_or(execution::ModelConfig{});
    Result<vocab::Vocabulary> vocab = vocab::Vocabulary::from_file(vocab_path);
    if (!vocab) return vocab.take_error();
    Result<model_tdt::ParakeetTDTModel> model =
        model_tdt::ParakeetTDTModel::from_pretrained(directory, model_config, vocab->size());
    if (!model) return model.take_error();
    return ParakeetTDT(std::move(model).value(), decoder_tdt::ParakeetTDTDecoder(std::move(vocab).value()),
                       directory);
}

Result<decoder::TranscriptionResult> ParakeetTDT::transcribe_samples(
    std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
    std::optional<timestamps::TimestampMode> mode) {
    Result<FeatureMatrix> features =
        audio::extract_features_raw(std::move(samples), sample_rate, channels, preprocessor_);
    if (!features) return features.take_error();
    Result<model_tdt::DecodedTokens> decoded = model_.forward(std::move(features).value());
    if (!decoded) return decoded.take_error();
    // Durations are not passed on; timestamps come from the emission frames alone.
    return decoder_.decode_with_timestamps(decoded->tokens, decoded->frames, mode);
}

void ParakeetTDT::warm_up() {
    // One second of mono silence at the preprocessor's rate; the result and any error are
    // discarded.
    const auto rate = static_cast<std::uint32_t>(preprocessor_.sample_rate);
    (void)transcribe_samples(std::vector<float>(rate, 0.0F), rate, 1, std::nullopt);
}

}  // namespace tdtkit::parakeet_tdt
