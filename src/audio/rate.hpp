// The one sample rate of the application's audio: what capture, import and the journals convert to, what
// the recogniser is given and what the clips' WAV files hold. Mono throughout.
#pragma once

#include <cstdint>

namespace audio {

inline constexpr std::uint32_t target_rate = 16000;

}  // namespace audio
