// The recording in memory: appended block by block from the device thread. Kept in fixed-size
// chunks so that an append never copies the recording so far (a growing array would, under the
// lock, on the real-time thread).
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace audio {

class SampleBuffer {
  public:
    static constexpr std::size_t chunk_samples = std::size_t{1} << 16;

    void append(std::span<const float> block);
    // The whole content, in arrival order, leaving the buffer empty.
    std::vector<float> take();
    std::size_t held_bytes();

  private:
    std::mutex mutex_;
    std::vector<std::vector<float>> chunks_;
    std::size_t total_ = 0;
};

}  // namespace audio
