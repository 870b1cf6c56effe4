#include "audio/conversion.hpp"

namespace audio {

bool plausible_format(std::uint32_t rate, std::uint32_t channels) {
    return rate >= 1000 && rate <= 768000 && channels >= 1 && channels <= 64;
}

}  // namespace audio
