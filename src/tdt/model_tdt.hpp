// The encoder and decoder-joint sessions and greedy token-and-duration decoding (module tdtkit::model_tdt).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ort/ort.hpp"
#include "tdt/error.hpp"
#include "tdt/execution.hpp"
#include "tdt/matrix.hpp"

namespace tdtkit::model_tdt {

// Parallel lists: the token, the encoder frame it was emitted at and the duration chosen with it.
struct DecodedTokens {
    std::vector<std::uint64_t> tokens;
    std::vector<std::uint64_t> frames;
    std::vector<std::uint64_t> durations;
};

class ParakeetTDTModel {
  public:
    static Result<ParakeetTDTModel> from_pretrained(const std::filesystem::path& directory,
                                                    const execution::ModelConfig& config,
                                                    std::uint64_t vocab_size);

    // Runs the encoder once, then the decoder-joint network once per step. The blank is the last id.
    Result<DecodedTokens> forward(FeatureMatrix features) const;

    std::uint64_t vocab_size() const { return vocab_size_; }
    // What the load could not do as configured, such as keeping optimized copies; each a sentence.
    const std::vector<std::string>& load_notes() const { return load_notes_; }

  private:
    ParakeetTDTModel(ort::Session encoder, ort::Session decoder_joint, std::uint64_t vocab_size,
                     std::vector<std::string> load_notes)
        : encoder_(std::move(encoder)),
          decoder_joint_(std::move(decoder_joint)),
          vocab_size_(vocab_size),
          load_notes_(std::move(load_notes)) {}

    ort::Session encoder_;
    ort::Session decoder_joint_;
    std::uint64_t vocab_size_;
    std::vector<std::string> load_notes_;
};

Result<std::filesystem::path> find_encoder(const std::filesystem::path& directory);
Result<std::filesystem::path> find_decoder_joint(const std::filesystem::path& directory);

// A file counts as present when its metadata can be read (links followed; directories too).
bool metadata_readable(const std::filesystem::path& p);

// Index of the largest score; ties and NaN comparisons go to the later index; 0 when empty.
std::size_t greedy_argmax(std::span<const float> scores);

// At most this many tokens are emitted at one frame through zero-duration steps.
inline constexpr std::uint64_t kMaxSymbolsPerFrame = 10;

}  // namespace tdtkit::model_tdt
