#include <bit>

#include "audio/audio.hpp"

namespace audio {

// Relaxed ordering: the level is advisory and read by a meter thread only.
float LevelCell::load() const {
    return std::bit_cast<float>(bits_->load(std::memory_order_relaxed));
}

void LevelCell::store(float level) const {
    bits_->store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed);
}

}  // namespace audio
