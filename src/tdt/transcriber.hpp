// The recogniser interface the application uses (module tdtkit::transcriber).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tdt/decoder.hpp"
#include "tdt/error.hpp"
#include "tdt/timestamps.hpp"

namespace tdtkit::transcriber {

class Transcriber {
  public:
    virtual ~Transcriber() = default;
    // Samples are consumed; an absent mode means tokens.
    virtual Result<decoder::TranscriptionResult> transcribe_samples(
        std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
        std::optional<timestamps::TimestampMode> mode) = 0;
};

}  // namespace tdtkit::transcriber
