// The conversion to 16 kHz mono in parts: the two passes of process_raw apart, so that the stop can
// average the channels of the recording chunk by chunk and release each chunk on the way (the recording
// is not copied whole); and the same conversion over audio that arrives in blocks (an imported file is
// never held whole), with the same result to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio {

// Sample rates and channel counts a real recording can have (1000..768000 Hz, 1..64 channels);
// anything else comes from a damaged or hostile header, and converting it could ask for any amount
// of memory.
bool plausible_format(std::uint32_t rate, std::uint32_t channels);

// The rate change of process_raw over mono samples that arrive in blocks of any size. What is appended
// to `out` by the pushes and the finish equals the rate change of all blocks joined. Between blocks it
// keeps its output position and the last few input samples (the positions of outputs still to come).
class Resampler {
  public:
    explicit Resampler(std::uint32_t rate);

    // Appends the outputs that no later input can change.
    void push(std::span<const float> mono, std::vector<float>& out);
    // The input has ended: appends the rest.
    void finish(std::vector<float>& out);

    // The number of outputs for `inputs` mono samples.
    static std::size_t output_length(std::size_t inputs, std::uint32_t rate);

  private:
    float at(std::size_t k, std::span<const float> block) const;
    void emit(std::span<const float> block, bool last, std::vector<float>& out);

    bool pass_through_;
    double ratio_ = 1.0;       // 16000 / rate
    std::size_t keep_ = 0;     // input samples kept between blocks
    std::size_t inputs_ = 0;   // mono samples pushed so far
    std::size_t next_ = 0;     // index of the next output
    std::vector<float> tail_;  // the last inputs before the current block, at most keep_
};

// process_raw over interleaved samples that arrive in blocks of any size (a frame may be split
// between two blocks): what is appended to `out` equals process_raw of all blocks joined.
class StreamConverter {
  public:
    StreamConverter(std::uint16_t channels, std::uint32_t rate);

    void push(std::span<const float> samples, std::vector<float>& out);
    // The input has ended: a short last frame is averaged with its missing samples as silence.
    // Pushing after finishing adds nothing (a device block arriving after the capture's stop).
    void finish(std::vector<float>& out);

    std::uint16_t channels() const { return channels_; }
    std::uint32_t rate() const { return rate_; }

  private:
    std::uint16_t channels_;
    std::uint32_t rate_;
    float partial_ = 0.0f;      // the sum of a frame begun in an earlier block
    std::uint16_t filled_ = 0;  // its samples so far
    std::vector<float> mono_;   // one block's frame averages, reused
    Resampler resampler_;
    bool finished_ = false;
};

namespace detail {

std::size_t mono_length(std::size_t samples, std::uint16_t channels);
// Appends the frame averages of `samples` (whole frames but perhaps the last) to `mono`.
void downmix_into(std::span<const float> samples, std::uint16_t channels, std::vector<float>& mono);
std::vector<float> resample_to_16k(std::vector<float> mono, std::uint32_t rate);

}  // namespace detail
}  // namespace audio
