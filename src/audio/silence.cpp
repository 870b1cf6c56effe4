/*
 * Checks whether every sample equals zero; an empty span counts as silent.
 */
#include <algorithm>

#include "audio/audio.hpp"

namespace audio {

bool is_silent(std::span<const float> samples) {
    return std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; });
}

}  // namespace audio
