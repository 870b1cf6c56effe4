// The two passes of process_raw, apart: the capture bench rebuilds the former stop from them, which
// averaged a recording kept at the device's layout chunk by chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio::detail {

std::size_t mono_length(std::size_t samples, std::uint16_t channels);
// Appends the frame averages of `samples` (whole frames but perhaps the last) to `mono`.
void downmix_into(std::span<const float> samples, std::uint16_t channels, std::vector<float>& mono);
std::vector<float> resample_to_16k(std::vector<float> mono, std::uint32_t rate);

}  // namespace audio::detail
