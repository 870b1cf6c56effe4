#include <cmath>
#include <string>

#include "tdt/audio.hpp"
#include "tdt/power_frames.hpp"

namespace tdtkit::audio {

namespace detail {

Result<PowerFrames> PowerFrames::make(std::size_t fft_size, std::size_t hop_size, std::size_t window_size) {
    if (fft_size == 0 || fft_size % 2 != 0 || fft_size > (1U << 30)) {
        return Error::audio("FFT failed: real FFT length must be even and non-zero, got " +
                            std::to_string(fft_size));
    }
    if (window_size > fft_size) {
        return Error::audio("FFT failed: window of " + std::to_string(window_size) +
                            " samples exceeds the FFT length " + std::to_string(fft_size));
    }
    if (hop_size == 0) return Error::audio("FFT failed: hop size must be non-zero");
    std::unique_ptr<kiss_fftr_state, PlanDeleter> plan(
        kiss_fftr_alloc(static_cast<int>(fft_size), 0, nullptr, nullptr));
    if (!plan)
        return Error::audio("FFT failed: cannot allocate a plan of length " + std::to_string(fft_size));
    return PowerFrames(fft_size, hop_size, window_size, std::move(plan));
}

PowerFrames::PowerFrames(std::size_t fft_size, std::size_t hop_size, std::size_t window_size,
                         std::unique_ptr<kiss_fftr_state, PlanDeleter> plan)
    : fft_(fft_size),
      hop_(hop_size),
      window_size_(window_size),
      plan_(std::move(plan)),
      window_(hann_window(window_size)),
      frame_(fft_size, 0.0F),  // positions from window_size on stay zero
      spectrum_(fft_size / 2 + 1) {}

void PowerFrames::frame_power(std::span<const float> signal, std::size_t t, float* out, std::size_t stride) {
    // Frame t starts at padded index hop * t, i.e. at sample hop * t - fft / 2.
    const std::size_t pad = fft_ / 2;
    const std::size_t n = signal.size();
    const std::size_t start = hop_ * t;
    const float* w = window_.data();
    float* frame = frame_.data();
    if (start >= pad && start - pad + window_size_ <= n) {
        const float* x = signal.data() + (start - pad);
        for (std::size_t j = 0; j < window_size_; ++j) frame[j] = x[j] * w[j];
    } else {
        for (std::size_t j = 0; j < window_size_; ++j) {
            const std::size_t padded = start + j;
            const float v = padded >= pad && padded - pad < n ? signal[padded - pad] : 0.0F;
            frame[j] = v * w[j];
        }
    }
    kiss_fftr(plan_.get(), frame, spectrum_.data());
    const kiss_fft_cpx* s = spectrum_.data();
    const std::size_t bins = spectrum_.size();
    for (std::size_t k = 0; k < bins; ++k) {
        const float re2 = s[k].r * s[k].r;
        const float im2 = s[k].i * s[k].i;
        out[k * stride] = re2 + im2;
    }
}

}  // namespace detail

void preemphasise_in_place(std::span<float> samples, float coefficient) {
    // Backwards, so that each product still reads the original previous sample. The product is
    // rounded on its own before the subtraction (built with -ffp-contract=off).
    for (std::size_t i = samples.size(); i-- > 1;) {
        const float scaled = coefficient * samples[i - 1];
        samples[i] = samples[i] - scaled;
    }
}

std::vector<float> apply_preemphasis(std::span<const float> samples, float coefficient) {
    std::vector<float> out(samples.begin(), samples.end());
    preemphasise_in_place(out, coefficient);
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
    Result<detail::PowerFrames> frames = detail::PowerFrames::make(fft_size, hop_size, window_size);
    if (!frames) return frames.take_error();
    const std::size_t count = frames->frame_count(samples.size());
    Matrix power{frames->bins(), count, std::vector<float>(frames->bins() * count)};
    for (std::size_t t = 0; t < count; ++t) frames->frame_power(samples, t, power.data.data() + t, count);
    return power;
}

}  // namespace tdtkit::audio
