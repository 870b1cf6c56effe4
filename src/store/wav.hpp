// 16-bit mono 16 kHz WAV recordings: the writer for clips and a reader that also takes the
// common header variants of foreign files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace store {

inline constexpr std::size_t wav_header_size = 44;

// One f32 sample as written: clamped to -1..1, scaled by 32767, truncated toward zero (NaN
// gives 0).
std::int16_t wav_sample_from_f32(float x);
// One 16-bit sample as played back.
inline float wav_sample_to_f32(std::int16_t s) {
    return static_cast<float>(s) / 32767.0f;
}

// The whole file: the 44-byte header, then one i16 per sample. Refuses audio whose size would
// not fit the format's 32-bit size fields.
velnor::Result<std::vector<std::uint8_t>> encode_wav(std::span<const float> samples);

// Writes `data_dir`/recordings/`id`.wav atomically, creating the directory when needed.
velnor::Status save_wav(const std::optional<std::filesystem::path>& data_dir, std::string_view id,
                        std::span<const float> samples);

// Reads a RIFF/WAVE file's samples one by one as 16-bit integers.
class WavReader {
  public:
    // Fails when the file cannot be read or is not a WAV file with a format and a data chunk.
    static velnor::Result<WavReader> open(const std::filesystem::path& path);

    std::uint16_t channels() const { return channels_; }
    std::uint32_t rate() const { return rate_; }
    std::uint16_t bits_per_sample() const { return bits_; }
    // Samples in the data chunk, as far as the file holds them.
    std::size_t sample_count() const { return count_; }

    // None after the last sample; an error for a sample that cannot be given as 16 bits (wider
    // integers, floating point).
    std::optional<velnor::Result<std::int16_t>> next_sample();

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t data_offset_ = 0;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::uint16_t format_tag_ = 0;
    std::uint16_t channels_ = 0;
    std::uint32_t rate_ = 0;
    std::uint16_t bits_ = 0;
};

}  // namespace store
