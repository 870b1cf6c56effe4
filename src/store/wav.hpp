// 16-bit mono 16 kHz WAV recordings: the writer for clips and a reader that also takes the
// common header variants of foreign files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/atomic_file.hpp"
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

// The longest recording a WAV file holds: its sizes are 32-bit fields (about 37 hours at 16 kHz).
inline constexpr std::uint64_t kLongestRecording = (std::numeric_limits<std::uint32_t>::max() - 36) / 2;

// The whole file: the 44-byte header, then one i16 per sample. Refuses audio whose size would
// not fit the format's 32-bit size fields.
velnor::Result<std::vector<std::uint8_t>> encode_wav(std::span<const float> samples);

// A recording's WAV file written as its samples arrive, through the atomic replacement: the temporary
// sibling grows, and commit fills in the header's sizes, syncs it and puts it in place, so that no half
// file ever carries the recording's name. Dropped uncommitted, the sibling is removed. The clip comes
// first: the file never grows into the room the clip file's rewrite needs (clip_file_room).
class WavWriter {
  public:
    // `data_dir`/recordings/`id`.wav, creating the directory when needed.
    static velnor::Result<WavWriter> open(const std::optional<std::filesystem::path>& data_dir,
                                          std::string_view id);

    // The first failure is kept: nothing more is written, and commit answers it (removing the sibling). Audio
    // beyond kLongestRecording can never be kept ("recording too long for a WAV file").
    void append(std::span<const float> samples);
    velnor::Status commit();

    std::uint64_t samples() const { return samples_; }
    bool too_long() const { return too_long_; }
    // A write failed or was refused for want of room: the file will not be kept.
    bool failed() const { return !failed_.has_value(); }

  private:
    WavWriter(velnor::AtomicFile file, std::uint64_t keep_free);
    void flush();

    velnor::AtomicFile file_;
    std::uint64_t keep_free_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t samples_ = 0;
    velnor::Status failed_ = velnor::Status::ok();
    bool too_long_ = false;
};

// Samples are written to a WAV file this many bytes at a time.
inline constexpr std::size_t wav_write_buffer = std::size_t{64} << 10;

// The free space a recording's journal leaves for the recording's own files: the part of its WAV file the
// writer still holds, and the clip file's rewrite.
std::uint64_t journal_keep_free(const std::optional<std::filesystem::path>& data_dir);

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
