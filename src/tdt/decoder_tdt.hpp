// Token ids and encoder frames to timed text (module tdtkit::decoder_tdt).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tdt/decoder.hpp"
#include "tdt/timestamps.hpp"
#include "tdt/vocab.hpp"

namespace tdtkit::decoder_tdt {

class ParakeetTDTDecoder {
  public:
    explicit ParakeetTDTDecoder(vocab::Vocabulary vocab) : vocab_(std::move(vocab)) {}

    // ids and frames are the parallel lists the greedy decoder produced.
    decoder::TranscriptionResult decode_with_timestamps(std::span<const std::uint64_t> ids,
                                                        std::span<const std::uint64_t> frames,
                                                        std::optional<timestamps::TimestampMode> mode) const;

    const vocab::Vocabulary& vocabulary() const { return vocab_; }

  private:
    vocab::Vocabulary vocab_;
};

}  // namespace tdtkit::decoder_tdt
