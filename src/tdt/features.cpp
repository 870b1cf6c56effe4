#include <cblas.h>

#include <cmath>
#include <mutex>
#include <string>

#include "tdt/audio.hpp"

namespace tdtkit::audio {
namespace {

// Every log-mel value gets this guard, zeros or not; 2^-24 is exact in f32.
constexpr float kLogGuard = 5.9604645e-8F;
constexpr float kStdEpsilon = 1e-5F;

std::vector<float> downmix(std::vector<float> samples, std::uint16_t channels) {
    if (channels <= 1) return samples;
    const std::size_t n = (samples.size() + channels - 1) / channels;
    std::vector<float> mono(n);
    const float divisor = static_cast<float>(channels);
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0F;
        const std::size_t begin = i * channels;
        const std::size_t end = std::min(begin + channels, samples.size());
        for (std::size_t j = begin; j < end; ++j) sum += samples[j];
        // A short trailing group is still divided by the full channel count.
        mono[i] = sum / divisor;
    }
    return mono;
}

// The product is a few milliseconds even for a minute of audio; keeping it on the calling thread
// leaves the cores to the inference runtime's own pools and makes the result independent of
// how the library splits the work.
void single_threaded_blas() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

void normalise_per_bin(FeatureMatrix& features) {
    const std::size_t frames = features.frames;
    const float count = static_cast<float>(frames);
    const float dof = static_cast<float>(frames - 1);
    for (std::size_t m = 0; m < features.bins; ++m) {
        float* row = features.data.data() + m * frames;
        float sum = 0.0F;
        for (std::size_t t = 0; t < frames; ++t) sum += row[t];
        const float mean = sum / count;
        float squares = 0.0F;
        for (std::size_t t = 0; t < frames; ++t) {
            const float d = row[t] - mean;
            const float d2 = d * d;
            squares += d2;
        }
        const float variance = squares / dof;
        const float divisor = std::sqrt(variance) + kStdEpsilon;
        for (std::size_t t = 0; t < frames; ++t) row[t] = (row[t] - mean) / divisor;
    }
}

}  // namespace

Result<FeatureMatrix> extract_features_raw(std::vector<float> samples, std::uint32_t sample_rate,
                                           std::uint16_t channels, const config::PreprocessorConfig& config) {
    if (sample_rate != config.sample_rate) {
        return Error::audio("Audio sample rate " + std::to_string(sample_rate) + " doesn't match expected " +
                            std::to_string(config.sample_rate) + ". Please resample your audio first.");
    }
    // A NaN or an infinity would spread through the whole matrix (the normalisation's sums) and leave
    // nothing to decode; it counts as silence. Finite samples are not touched.
    for (float& x : samples) {
        if (!std::isfinite(x)) x = 0.0F;
    }
    std::vector<float> mono = downmix(std::move(samples), channels);
    const std::vector<float> emphasised = apply_preemphasis(mono, config.pre_emphasis);
    mono = {};

    Result<Matrix> power = stft(emphasised, config.fft_size, config.hop_size, config.window_size);
    if (!power) return power.take_error();
    const Matrix bank = create_mel_filterbank(config.fft_size, config.mel_bins, config.sample_rate);

    const std::size_t frames = power->cols;
    single_threaded_blas();
    FeatureMatrix features{frames, bank.rows, std::vector<float>(bank.rows * frames)};
    // [mel, freq] x [freq, T] -> [mel, T], which is the bin-major layout of the features.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(bank.rows),
                static_cast<int>(frames), static_cast<int>(bank.cols), 1.0F, bank.data.data(),
                static_cast<int>(bank.cols), power->data.data(), static_cast<int>(frames), 0.0F,
                features.data.data(), static_cast<int>(frames));

    for (float& v : features.data) v = std::log(v + kLogGuard);
    if (frames >= 2) normalise_per_bin(features);
    return features;
}

}  // namespace tdtkit::audio
