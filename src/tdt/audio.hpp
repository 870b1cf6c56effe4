// Log-mel features for the Parakeet TDT encoder (module tdtkit::audio).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tdt/config.hpp"
#include "tdt/error.hpp"
#include "tdt/matrix.hpp"

namespace tdtkit::audio {

// samples are interleaved when channels > 1; 0 or 1 channels mean mono.
Result<FeatureMatrix> extract_features_raw(std::vector<float> samples, std::uint32_t sample_rate,
                                           std::uint16_t channels, const config::PreprocessorConfig& config);

std::vector<float> apply_preemphasis(std::span<const float> samples, float coefficient);
// The same filter over a buffer the caller owns.
void preemphasise_in_place(std::span<float> samples, float coefficient);

// Power spectrogram, (fft_size / 2 + 1) rows by T frames.
Result<Matrix> stft(std::span<const float> samples, std::size_t fft_size, std::size_t hop_size,
                    std::size_t window_size);

// mel_bins rows by (fft_size / 2 + 1) columns; Slaney scale and area normalisation.
Matrix create_mel_filterbank(std::size_t fft_size, std::size_t mel_bins, std::uint64_t sample_rate);

// Symmetric Hann window as the front end computes it (f32 throughout).
std::vector<float> hann_window(std::size_t length);

}  // namespace tdtkit::audio
