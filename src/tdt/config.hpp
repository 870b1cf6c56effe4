// Fixed front-end constants of the Parakeet TDT recogniser.
#pragma once

#include <cstdint>
#include <string>

namespace tdtkit::config {

struct PreprocessorConfig {
    std::string extractor_name = "ParakeetFeatureExtractor";
    std::string pad_side = "right";
    std::string processor_name = "ParakeetProcessor";
    std::uint64_t mel_bins = 128;
    // At 16000 Hz a hop of 160 samples is 10 ms and a window of 400 samples is 25 ms. The window
    // is shorter than fft_size 512, which gives 257 frequency rows.
    std::uint64_t hop_size = 160;
    std::uint64_t fft_size = 512;
    std::uint64_t sample_rate = 16000;
    std::uint64_t window_size = 400;
    float pad_value = 0.0F;
    float pre_emphasis = 0.97F;
    bool wants_attention_mask = true;
};

}  // namespace tdtkit::config
