// Cutting imported audio at the quietest 10 ms near each minute mark.
#include <algorithm>
#include <limits>

#include "import/import.hpp"

namespace importer {

ChunkList chunk_bounds(std::span<const float> samples, std::uint32_t rate) {
    const std::size_t n = samples.size();
    const std::size_t r = rate;
    const std::size_t w = std::max<std::size_t>(r / 100, 1);
    // A rate of 0 would never advance past the first cut: such audio is one chunk.
    if (r == 0 || n <= 65 * r) return {{0, n}};

    ChunkList chunks;
    std::size_t start = 0;
    std::size_t cut = 0;
    for (;;) {
        const std::size_t default_cut = start + 60 * r;
        const std::size_t early = default_cut >= 5 * r ? default_cut - 5 * r : 0;
        const std::size_t lo = std::max(start + w, early);
        const std::size_t hi = std::min(n - w, start + 65 * r);
        cut = default_cut;
        float best = std::numeric_limits<float>::max();
        for (std::size_t p = lo; p + w <= hi; p += w) {
            float energy = 0.0f;
            for (std::size_t i = p; i < p + w; ++i) energy += samples[i] * samples[i];
            if (energy < best) {  // a NaN energy compares false and never wins
                best = energy;
                cut = p + w / 2;
            }
        }
        chunks.emplace_back(start, cut);
        if (n - cut <= 65 * r) break;
        start = cut;
    }
    chunks.emplace_back(cut, n);
    return chunks;
}

}  // namespace importer
