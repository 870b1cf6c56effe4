// The Parakeet TDT recogniser: a model directory in, timed text out (module tdtkit::parakeet_tdt).
#pragma once

#include <filesystem>
#include <optional>

#include "tdt/config.hpp"
#include "tdt/decoder_tdt.hpp"
#include "tdt/execution.hpp"
#include "tdt/model_tdt.hpp"
#include "tdt/transcriber.hpp"

namespace tdtkit::parakeet_tdt {

class ParakeetTDT final : public transcriber::Transcriber {
  public:
    // Reads vocab.txt and builds both sessions; nothing is read again per transcription.
    static Result<ParakeetTDT> from_pretrained(const std::filesystem::path& directory,
                                               std::optional<execution::ModelConfig> config);

    // Needs exclusive use of the recogniser for the call; a failure leaves it usable.
    Result<decoder::TranscriptionResult> transcribe_samples(
        std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
        std::optional<timestamps::TimestampMode> mode) override;

    // One pass over a second of silence: what the sessions map from their files (the weights of an
    // optimized copy) is read in now, not during the first real call. Its result is of no use.
    void warm_up();

    const std::filesystem::path& model_dir() const { return model_dir_; }
    const std::vector<std::string>& load_notes() const { return model_.load_notes(); }

  private:
    ParakeetTDT(model_tdt::ParakeetTDTModel model, decoder_tdt::ParakeetTDTDecoder decoder,
                std::filesystem::path model_dir)
        : model_(std::move(model)), decoder_(std::move(decoder)), model_dir_(std::move(model_dir)) {}

    model_tdt::ParakeetTDTModel model_;
    decoder_tdt::ParakeetTDTDecoder decoder_;
    config::PreprocessorConfig preprocessor_;
    std::filesystem::path model_dir_;
};

}  // namespace tdtkit::parakeet_tdt
