/*
 * Builds a Slaney-style mel filter bank of mel_bins rows by fft_size / 2 + 1 columns. Its mel_bins
 * + 2 edges are spaced evenly in mel between 0 Hz and the Nyquist frequency. Each row is a
 * triangle over its neighbouring edges, scaled by 2 / (its span in Hz) so that every triangle has
 * unit area.
 */
#include <algorithm>
#include <cmath>

#include "tdt/audio.hpp"

namespace tdtkit::audio {
namespace {

// Slaney mel scale, in f64.
constexpr double kHzPerMel = 66.66666666666667;    // 200 / 3
constexpr double kMinLogMel = 14.999999999999998;  // 1000 / (200 / 3) as computed in f64
constexpr double kLogStep = 0.06875177742094912;   // ln(6.4) / 27
constexpr double kMinLogHz = 1000.0;

// Linear below 1000 Hz (500 Hz is 7.5 mel), logarithmic above it.
double hz_to_mel(double f) {
    if (f < kMinLogHz) return f / kHzPerMel;
    return kMinLogMel + std::log(f / kMinLogHz) / kLogStep;
}

// The inverse of hz_to_mel, switching at the mel value of 1000 Hz.
double mel_to_hz(double m) {
    if (m < kMinLogMel) return m * kHzPerMel;
    return kMinLogHz * std::exp((m - kMinLogMel) * kLogStep);
}

}  // namespace

Matrix create_mel_filterbank(std::size_t fft_size, std::size_t mel_bins, std::uint64_t sample_rate) {
    const std::size_t freq_bins = fft_size / 2 + 1;
    const double rate = static_cast<double>(sample_rate);
    const double mel_min = hz_to_mel(0.0);
    const double mel_max = hz_to_mel(rate / 2.0);

    const std::size_t edges = mel_bins + 2;
    std::vector<double> hz(edges);
    for (std::size_t i = 0; i < edges; ++i) {
        const double m =
            mel_min + (mel_max - mel_min) * static_cast<double>(i) / static_cast<double>(edges - 1);
        hz[i] = mel_to_hz(m);
    }
    std::vector<double> width(edges - 1);
    for (std::size_t i = 0; i + 1 < edges; ++i) width[i] = hz[i + 1] - hz[i];

    std::vector<double> bin_hz(freq_bins);
    for (std::size_t k = 0; k < freq_bins; ++k) {
        bin_hz[k] = rate * static_cast<double>(k) / static_cast<double>(fft_size);
    }

    Matrix bank{mel_bins, freq_bins, std::vector<float>(mel_bins * freq_bins)};
    for (std::size_t m = 0; m < mel_bins; ++m) {
        // Slaney normalisation: 2 divided by the triangle's full span in Hz.
        const float scale = static_cast<float>(2.0 / (hz[m + 2] - hz[m]));
        for (std::size_t k = 0; k < freq_bins; ++k) {
            const double lower = (bin_hz[k] - hz[m]) / width[m];
            const double upper = (hz[m + 2] - bin_hz[k]) / width[m + 1];
            // The smaller of the rising and falling slopes, with negatives clamped to zero: 1 at
            // hz[m + 1] and 0 at and beyond hz[m] and hz[m + 2].
            const float weight = static_cast<float>(std::max(0.0, std::min(lower, upper)));
            bank.data[m * freq_bins + k] = weight * scale;
        }
    }
    return bank;
}

}  // namespace tdtkit::audio
