// Owned two-dimensional f32 arrays used between the recogniser's stages.
#pragma once

#include <cstddef>
#include <vector>

namespace tdtkit {

// Row-major rows x cols.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;

    float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// T frames by `bins` mel bins, stored bin-major: the T values of one bin are contiguous, so the
// buffer is also the [bins, T] layout the encoder takes.
struct FeatureMatrix {
    std::size_t frames = 0;
    std::size_t bins = 0;
    std::vector<float> data;

    float at(std::size_t frame, std::size_t bin) const { return data[bin * frames + frame]; }
};

}  // namespace tdtkit
