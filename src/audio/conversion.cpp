#include "audio/conversion.hpp"

namespace audio {

// PulseAudio takes at most 768 kHz and 64 channels (older builds 32); nothing records below 8 kHz, so
// 1 kHz leaves a wide margin. Outside these limits a header is damage: converting it would make a clip
// of nonsense length (1 Hz turns 6 KB into 50 minutes) or an allocation far beyond memory.
bool plausible_format(std::uint32_t rate, std::uint32_t channels) {
    return rate >= 1000 && rate <= 768000 && channels >= 1 && channels <= 64;
}

}  // namespace audio
