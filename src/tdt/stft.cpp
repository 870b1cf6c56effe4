#include <kiss_fftr.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "tdt/audio.hpp"

namespace tdtkit::audio {
namespace {

struct FftrDeleter {
    void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using FftrPlan = std::unique_ptr<kiss_fftr_state, FftrDeleter>;

}  // namespace

std::vector<float> apply_preemphasis(std::span<const float> samples, float coefficient) {
    std::vector<float> out(samples.size());
    if (samples.empty()) return out;
    out[0] = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // The product is rounded on its own before the subtraction (built with -ffp-contract=off).
        const float scaled = coefficient * samples[i - 1];
        out[i] = samples[i] - scaled;
    }
    return out;
}

std::vector<float> hann_window(std::size_t length) {
    std::vector<float> w(length);
    const float denom = static_cast<float>(length) - 1.0F;
    constexpr float kTwoPi = 6.2831855F;
    for (std::size_t i = 0; i < length; ++i) {
        const float angle = static_cast<float>(i) * kTwoPi / denom;
        w[i] = 0.5F - std::cos(angle) * 0.5F;
    }
    return w;
}

Result<Matrix> stft(std::span<const float> samples, std::size_t fft_size, std::size_t hop_size,
                    std::size_t window_size) {
    if (fft_size == 0 || fft_size % 2 != 0 || fft_size > (1U << 30)) {
        return Error::audio("FFT failed: real FFT length must be even and non-zero, got " +
                            std::to_string(fft_size));
    }
    if (window_size > fft_size) {
        return Error::audio("FFT failed: window of " + std::to_string(window_size) +
                            " samples exceeds the FFT length " + std::to_string(fft_size));
    }
    if (hop_size == 0) return Error::audio("FFT failed: hop size must be non-zero");

    FftrPlan plan(kiss_fftr_alloc(static_cast<int>(fft_size), 0, nullptr, nullptr));
    if (!plan)
        return Error::audio("FFT failed: cannot allocate a plan of length " + std::to_string(fft_size));

    const std::size_t pad = fft_size / 2;
    const std::size_t n = samples.size();
    const std::size_t frames = n / hop_size + 1;  // (n + 2 * pad - fft_size) / hop + 1
    const std::size_t freq_bins = fft_size / 2 + 1;
    const std::vector<float> window = hann_window(window_size);

    Matrix power{freq_bins, frames, std::vector<float>(freq_bins * frames)};
    std::vector<float> frame(fft_size);
    std::vector<kiss_fft_cpx> spectrum(freq_bins);

    for (std::size_t t = 0; t < frames; ++t) {
        // Frame t starts at padded index hop * t, i.e. sample hop * t - pad; zero outside the signal.
        const std::size_t start = hop_size * t;
        for (std::size_t j = 0; j < window_size; ++j) {
            const std::size_t padded = start + j;
            float v = 0.0F;
            if (padded >= pad && padded - pad < n) v = samples[padded - pad];
            frame[j] = v * window[j];
        }
        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(window_size), frame.end(), 0.0F);
        kiss_fftr(plan.get(), frame.data(), spectrum.data());
        for (std::size_t k = 0; k < freq_bins; ++k) {
            const float re2 = spectrum[k].r * spectrum[k].r;
            const float im2 = spectrum[k].i * spectrum[k].i;
            power.data[k * frames + t] = re2 + im2;
        }
    }
    return power;
}

}  // namespace tdtkit::audio
