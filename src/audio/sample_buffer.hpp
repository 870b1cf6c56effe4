// The recording in memory, as 16 kHz mono samples appended block by block from the device thread.
// Kept in fixed-size chunks so that an append never copies the recording so far (a growing array
// would, under the lock, on the real-time thread). A reader on another thread may take the samples as
// they come, so that what it has taken is no longer held here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace audio {

class SampleBuffer {
  public:
    static constexpr std::size_t samples_per_chunk = std::size_t{1} << 15;

    void append(std::span<const float> block);
    // The whole content in one list, leaving the buffer empty; each chunk is released once copied.
    std::vector<float> take_all();
    std::size_t held_bytes();

    // No samples come after this: later appends are dropped.
    void end();
    // Waits for samples or the end; replaces `out` with every sample held. False once the buffer has
    // ended and nothing is left.
    bool take(std::vector<float>& out);

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<float>> chunks_;
    std::size_t total_ = 0;
    bool ended_ = false;
};

}  // namespace audio
