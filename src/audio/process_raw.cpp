#include <cmath>
#include <cstddef>

#include "audio/audio.hpp"
#include "audio/conversion.hpp"

namespace audio {

namespace detail {

std::size_t mono_length(std::size_t samples, std::uint16_t channels) {
    return channels <= 1 ? samples : (samples + channels - 1) / channels;
}

// Each frame's samples are summed in order and divided by the full channel count, also for a
// short last frame (its missing samples count as silence).
void downmix_into(std::span<const float> samples, std::uint16_t channels, std::vector<float>& mono) {
    if (channels <= 1) {
        mono.insert(mono.end(), samples.begin(), samples.end());
        return;
    }
    const std::size_t n = samples.size();
    const std::size_t frames = mono_length(n, channels);
    const float divisor = static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t begin = f * channels;
        const std::size_t end = begin + channels < n ? begin + channels : n;
        float sum = 0.0f;
        for (std::size_t i = begin; i < end; ++i) sum += samples[i];
        mono.push_back(sum / divisor);
    }
}

std::vector<float> resample_to_16k(std::vector<float> mono, std::uint32_t rate) {
    const std::size_t m = mono.size();
    if (m == 0) return {};
    if (rate == target_rate || rate == 0) return mono;

    const double r = static_cast<double>(target_rate) / static_cast<double>(rate);
    const auto out_len = static_cast<std::size_t>(std::round(r * static_cast<double>(m)));
    std::vector<float> out(out_len);
    for (std::size_t i = 0; i < out_len; ++i) {
        const double pos = static_cast<double>(i) / r;
        const double floor_pos = std::floor(pos);
        const auto k = static_cast<std::size_t>(floor_pos);
        const float a = k < m ? mono[k] : 0.0f;
        const float b = k + 1 < m ? mono[k + 1] : a;
        const auto t = static_cast<float>(pos - floor_pos);
        const float diff = b - a;
        const float step = diff * t;
        out[i] = a + step;
    }
    return out;
}

}  // namespace detail

std::vector<float> process_raw(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate) {
    std::vector<float> mono;
    mono.reserve(detail::mono_length(samples.size(), channels));
    detail::downmix_into(samples, channels, mono);
    return detail::resample_to_16k(std::move(mono), rate);
}

}  // namespace audio

namespace audio {

bool plausible_format(std::uint32_t rate, std::uint16_t channels) {
    return rate >= min_plausible_rate && rate <= max_plausible_rate && channels >= 1 &&
           channels <= max_plausible_channels;
}

}  // namespace audio
