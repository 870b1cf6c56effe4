// The recording in memory: appended block by block from the device thread. Kept in fixed-size
// chunks so that an append never copies the recording so far (a growing array would, under the
// lock, on the real-time thread). A chunk holds whole frames, so the stop can average the
// channels chunk by chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace audio {

class SampleBuffer {
  public:
    static constexpr std::size_t frames_per_chunk = std::size_t{1} << 15;

    explicit SampleBuffer(std::uint16_t channels);

    void append(std::span<const float> block);
    // The whole content converted as process_raw(content, channels, rate) would, leaving the
    // buffer empty; each chunk is released once its frames are averaged.
    std::vector<float> take_converted(std::uint32_t rate);
    std::size_t held_bytes();

  private:
    const std::uint16_t channels_;
    const std::size_t chunk_samples_;
    std::mutex mutex_;
    std::vector<std::vector<float>> chunks_;
    std::size_t total_ = 0;
};

}  // namespace audio
