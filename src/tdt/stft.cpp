/*
 * Turns a signal into its short-time power spectrum. PowerFrames::make checks the sizes and
 * allocates a KissFFT plan only for lengths RealFftBatch does not take; the constructor then
 * builds the Hann window and the scratch of whichever path is used. power reads frames through
 * windowed, which applies the window and the fft_size / 2 zero padding, and sends them eight at a
 * time to the batch or one at a time to KissFFT. stft lays the result out as a bins × frames
 * matrix.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "tdt/audio.hpp"
#include "tdt/power_frames.hpp"

namespace tdtkit::audio {

namespace detail {

Result<PowerFrames> PowerFrames::make(std::size_t fft_size, std::size_t hop_size, std::size_t window_size) {
    // The 2^30 ceiling keeps the length within the int that kiss_fftr_alloc takes. Odd lengths are
    // refused, as the real transform works on fft_size / 2 complex points.
    if (fft_size == 0 || fft_size % 2 != 0 || fft_size > (1U << 30)) {
        return Error::audio("FFT failed: real FFT length must be even and non-zero, got " +
                            std::to_string(fft_size));
    }
    if (window_size > fft_size) {
        return Error::audio("FFT failed: window of " + std::to_string(window_size) +
                            " samples exceeds the FFT length " + std::to_string(fft_size));
    }
    if (hop_size == 0) return Error::audio("FFT failed: hop size must be non-zero");
    std::unique_ptr<kiss_fftr_state, PlanDeleter> plan;
    // A plan is made only when the batch cannot take the length. For example, 400 (even, not a
    // power of two) gets a plan, while 512 goes to the batch and leaves the plan empty.
    if (!RealFftBatch::fits(fft_size)) {
        plan.reset(kiss_fftr_alloc(static_cast<int>(fft_size), 0, nullptr, nullptr));
        if (!plan)
            return Error::audio("FFT failed: cannot allocate a plan of length " + std::to_string(fft_size));
    }
    return PowerFrames(fft_size, hop_size, window_size, std::move(plan));
}

PowerFrames::PowerFrames(std::size_t fft_size, std::size_t hop_size, std::size_t window_size,
                         std::unique_ptr<kiss_fftr_state, PlanDeleter> plan)
    : fft_(fft_size), hop_(hop_size), window_size_(window_size), window_(hann_window(window_size)) {
    if (plan) {
        plan_ = std::move(plan);
        frame_.assign(fft_size, 0.0F);  // positions from window_size on stay zero
        spectrum_.resize(fft_size / 2 + 1);
    } else {
        batch_.emplace(fft_size);  // its input starts zero, and positions from window_size on stay so
    }
}

template <class Put>
void PowerFrames::windowed(std::span<const float> signal, std::size_t t, Put put) const {
    // Frame t starts at padded index hop * t, i.e. at sample hop * t - fft / 2.
    const std::size_t pad = fft_ / 2;
    const std::size_t n = signal.size();
    const std::size_t start = hop_ * t;
    const float* w = window_.data();
    // The fast path applies when all window_size samples of the frame lie inside the signal;
    // otherwise each position is checked and read as zero outside. With fft 512, hop 160 and
    // window 400, frame 0 starts at sample -256 and takes the slow path. Frame 2 starts at sample
    // 64 and takes the fast path if the signal has at least 464 samples.
    if (start >= pad && start - pad + window_size_ <= n) {
        const float* x = signal.data() + (start - pad);
        for (std::size_t j = 0; j < window_size_; ++j) put(j, x[j] * w[j]);
    } else {
        for (std::size_t j = 0; j < window_size_; ++j) {
            const std::size_t padded = start + j;
            // padded - pad is formed only once padded >= pad, so the unsigned subtraction never
            // wraps.
            const float v = padded >= pad && padded - pad < n ? signal[padded - pad] : 0.0F;
            put(j, v * w[j]);
        }
    }
}

void PowerFrames::power(std::span<const float> signal, std::size_t t0, std::size_t count, float* out,
                        std::size_t stride) {
    if (!batch_) {
        power_one_by_one(signal, t0, count, out, stride);
        return;
    }
    constexpr std::size_t kLanes = RealFftBatch::kLanes;
    // Frames go eight per transform, and the last group may be short. For count = 20 the groups
    // are 8, 8 and 4, each writing its columns from out + done.
    for (std::size_t done = 0; done < count; done += kLanes) {
        const std::size_t lanes = std::min(kLanes, count - done);
        for (std::size_t b = 0; b < lanes; ++b) {
            windowed(signal, t0 + done + b, [&](std::size_t j, float v) { batch_->input(j).lane[b] = v; });
        }
        // Lanes past the last frame transform silence, and nothing of them is kept.
        for (std::size_t b = lanes; b < kLanes; ++b) {
            // Zeroing is needed on every short group, because the input rows still hold the
            // previous group's frames.
            for (std::size_t j = 0; j < window_size_; ++j) batch_->input(j).lane[b] = 0.0F;
        }
        batch_->power(out + done, stride, lanes);
    }
}

void PowerFrames::power_one_by_one(std::span<const float> signal, std::size_t t0, std::size_t count,
                                   float* out, std::size_t stride) {
    for (std::size_t b = 0; b < count; ++b) {
        float* frame = frame_.data();
        windowed(signal, t0 + b, [frame](std::size_t j, float v) { frame[j] = v; });
        // kiss_fftr makes fft_size / 2 + 1 bins from the whole fft_size frame, whose tail past
        // window_size was zeroed once in the constructor.
        kiss_fftr(plan_.get(), frame, spectrum_.data());
        const kiss_fft_cpx* s = spectrum_.data();
        for (std::size_t k = 0; k < spectrum_.size(); ++k) {
            // The squares are rounded separately before the sum, in the same order as the batch
            // kernels.
            const float re2 = s[k].r * s[k].r;
            const float im2 = s[k].i * s[k].i;
            out[k * stride + b] = re2 + im2;
        }
    }
}

}  // namespace detail

void preemphasise_in_place(std::span<float> samples, float coefficient) {
    // Backwards, so that each product still reads the original previous sample. The product is
    // rounded on its own before the subtraction (built with -ffp-contract=off).
    for (std::size_t i = samples.size(); i-- > 1;) {
        // Sample 0 is left as it is, and an empty or one-sample span leaves the loop at once.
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
    // A denominator of length - 1 makes the window symmetric, with w[0] and w[length - 1] both
    // zero. For length 400 the peak falls between indices 199 and 200.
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
    // For example, 16000 samples at hop 160 give 101 frames, and fft 512 gives 257 bins, so the
    // matrix is 257 × 101.
    const std::size_t count = frames->frame_count(samples.size());
    Matrix power{frames->bins(), count, std::vector<float>(frames->bins() * count)};
    // The stride equals the frame count, so row k of the matrix holds bin k of every frame.
    frames->power(samples, 0, count, power.data.data(), count);
    return power;
}

}  // namespace tdtkit::audio
