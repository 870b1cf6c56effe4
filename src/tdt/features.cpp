#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "tdt/audio.hpp"
#include "tdt/power_frames.hpp"

namespace tdtkit::audio {
namespace {

// Every log-mel value gets this guard, zeros or not; 2^-24 is exact in f32.
constexpr float kLogGuard = 5.9604645e-8F;
constexpr float kStdEpsilon = 1e-5F;

// Frames computed together: their power spectra stay in L1, the mel sums run across them in
// vector lanes, and each bin's row of the output receives them as one contiguous run.
constexpr std::size_t kBlockFrames = 16;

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

// The filter bank without its zeros: each triangle covers a few neighbouring bins, and a zero
// weight adds nothing to a sum of non-negative powers, so the product gives the same values as
// the dense one summed in bin order.
struct SparseBank {
    struct Row {
        std::size_t first_bin;
        std::size_t offset;  // into weights
        std::size_t count;
    };
    std::vector<Row> rows;
    std::vector<float> weights;

    explicit SparseBank(const Matrix& bank) {
        rows.reserve(bank.rows);
        for (std::size_t m = 0; m < bank.rows; ++m) {
            const float* w = bank.data.data() + m * bank.cols;
            std::size_t first = 0;
            while (first < bank.cols && w[first] == 0.0F) ++first;
            std::size_t end = bank.cols;
            while (end > first && w[end - 1] == 0.0F) --end;
            rows.push_back({first, weights.size(), end - first});
            weights.insert(weights.end(), w + first, w + end);
        }
    }
};

// Log-mel values of every frame, written bin-major into `features`.
void log_mel(std::span<const float> signal, detail::PowerFrames& frames, const SparseBank& bank,
             FeatureMatrix& features) {
    const std::size_t total = features.frames;
    std::vector<float> power(frames.bins() * kBlockFrames, 0.0F);  // [bin][frame of the block]
    for (std::size_t t0 = 0; t0 < total; t0 += kBlockFrames) {
        const std::size_t in_block = std::min(kBlockFrames, total - t0);
        frames.power(signal, t0, in_block, power.data(), kBlockFrames);
        for (std::size_t m = 0; m < bank.rows.size(); ++m) {
            const SparseBank::Row& row = bank.rows[m];
            std::array<float, kBlockFrames> sum{};
            const float* weight = bank.weights.data() + row.offset;
            const float* p = power.data() + row.first_bin * kBlockFrames;
            for (std::size_t i = 0; i < row.count; ++i, p += kBlockFrames) {
                const float w = weight[i];
                for (std::size_t b = 0; b < kBlockFrames; ++b) {
                    const float product = w * p[b];
                    sum[b] += product;
                }
            }
            float* out = features.data.data() + m * total + t0;
            for (std::size_t b = 0; b < in_block; ++b) out[b] = std::log(sum[b] + kLogGuard);
        }
    }
}

// Sums run in f32 in frame order within each bin; eight bins go side by side in vector lanes, each
// lane its own chain (the same operations in the same order as bin by bin).
void normalise_per_bin(FeatureMatrix& features) {
    constexpr std::size_t kGroup = 8;
    using Lanes = float __attribute__((vector_size(kGroup * sizeof(float))));
    const std::size_t frames = features.frames;
    const float count = static_cast<float>(frames);
    const float dof = static_cast<float>(frames - 1);
    for (std::size_t m0 = 0; m0 < features.bins; m0 += kGroup) {
        const std::size_t group = std::min(kGroup, features.bins - m0);
        // Lanes past the last bin repeat it; nothing of them is kept.
        std::array<const float*, kGroup> rows{};
        for (std::size_t j = 0; j < kGroup; ++j) {
            rows[j] = features.data.data() + (m0 + std::min(j, group - 1)) * frames;
        }
        const auto column = [&rows](std::size_t t, Lanes& v) {
            for (std::size_t j = 0; j < kGroup; ++j) v[j] = rows[j][t];
        };

        Lanes v{}, sum{};
        for (std::size_t t = 0; t < frames; ++t) {
            column(t, v);
            sum += v;
        }
        const Lanes mean = sum / count;
        Lanes squares{};
        for (std::size_t t = 0; t < frames; ++t) {
            column(t, v);
            const Lanes d = v - mean;
            const Lanes d2 = d * d;
            squares += d2;
        }
        for (std::size_t j = 0; j < group; ++j) {
            const float variance = squares[j] / dof;
            const float divisor = std::sqrt(variance) + kStdEpsilon;
            const float mu = mean[j];
            float* row = features.data.data() + (m0 + j) * frames;
            for (std::size_t t = 0; t < frames; ++t) row[t] = (row[t] - mu) / divisor;
        }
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
    // (A select rather than a branch, so that the loop runs in vector lanes.)
    for (float& x : samples) x = std::fabs(x) <= std::numeric_limits<float>::max() ? x : 0.0F;
    // The samples are ours: the mono signal is filtered where it lies.
    std::vector<float> signal = downmix(std::move(samples), channels);
    preemphasise_in_place(signal, config.pre_emphasis);

    Result<detail::PowerFrames> frames =
        detail::PowerFrames::make(config.fft_size, config.hop_size, config.window_size);
    if (!frames) return frames.take_error();
    const Matrix bank = create_mel_filterbank(config.fft_size, config.mel_bins, config.sample_rate);

    const std::size_t count = frames->frame_count(signal.size());
    FeatureMatrix features{count, bank.rows, std::vector<float>(bank.rows * count)};
    log_mel(signal, *frames, SparseBank(bank), features);
    if (count >= 2) normalise_per_bin(features);
    return features;
}

}  // namespace tdtkit::audio
