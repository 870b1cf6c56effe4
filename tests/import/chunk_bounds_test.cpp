// Chunk cutting: the exact arithmetic of the search windows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "import/import.hpp"

using importer::chunk_bounds;
using importer::ChunkList;

namespace {

// Loud noise-like audio (never silent) with digital silence in the given sample ranges.
std::vector<float> loud_with_gaps(std::size_t n,
                                  const std::vector<std::pair<std::size_t, std::size_t>>& gaps) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = 0.5f * static_cast<float>(std::sin(static_cast<double>(i) * 0.37)) + 0.3f;
    for (auto [a, b] : gaps) {
        for (std::size_t i = a; i < b; ++i) s[i] = 0.0f;
    }
    return s;
}

void expect_contiguous(const ChunkList& chunks, std::size_t n) {
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().first, 0u);
    EXPECT_EQ(chunks.back().second, n);
    for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(chunks[i - 1].second, chunks[i].first);
}

}  // namespace

TEST(ChunkBounds, Table) {
    struct Case {
        const char* name;
        std::size_t n;
        std::uint32_t rate;
        ChunkList expected;
    };
    const Case cases[] = {
        {"empty", 0, 16000, {{0, 0}}},
        {"exactly 65 s is one chunk", 1'040'000, 16000, {{0, 1'040'000}}},
        // One sample more: the cut lands in the earliest quietest window of 55..65 s.
        {"65 s plus one sample", 1'040'001, 16000, {{0, 880'080}, {880'080, 1'040'001}}},
        {"two million samples of silence",
         2'000'000,
         16000,
         {{0, 880'080}, {880'080, 1'760'160}, {1'760'160, 2'000'000}}},
        // At 100 Hz the window is one sample and w / 2 is 0: the cut is the window's own position.
        {"100 Hz", 6'501, 100, {{0, 5'500}, {5'500, 6'501}}},
        // Below 100 Hz the window is still one sample.
        {"1 Hz", 66, 1, {{0, 55}, {55, 66}}},
    };
    for (const auto& c : cases) {
        const std::vector<float> silence(c.n, 0.0f);
        EXPECT_EQ(chunk_bounds(silence, c.rate), c.expected) << c.name;
    }
}

TEST(ChunkBounds, CutsInTheMiddleOfTheQuietestWindow) {
    // Gaps at 58 s and 117 s (one 10 ms window each, window-aligned relative to each chunk start).
    const std::size_t n = 16000 * 150;
    const std::size_t gap1 = 16000 * 58;
    auto samples = loud_with_gaps(n, {{gap1, gap1 + 160}});
    // The second search starts at the first cut + 55 s; window positions step by 160 from there.
    const std::size_t cut1 = gap1 + 80;
    const std::size_t gap2 = cut1 + 16000 * 55 + 160 * 250;  // 59.5 s after cut1
    for (std::size_t i = gap2; i < gap2 + 160; ++i) samples[i] = 0.0f;
    const ChunkList chunks = chunk_bounds(samples, 16000);
    const ChunkList expected = {{0, cut1}, {cut1, gap2 + 80}, {gap2 + 80, n}};
    EXPECT_EQ(chunks, expected);
    expect_contiguous(chunks, n);
}

TEST(ChunkBounds, QuietWindowOffTheGridLosesToTheEnergyOfItsNeighbours) {
    // A half-window gap straddling two grid windows: each of those holds half the energy, and the earlier
    // of the two equally quiet windows wins.
    const std::size_t n = 16000 * 70;
    const std::size_t lo = 16000 * 55;
    const std::size_t gap = lo + 160 * 100 + 80;
    auto samples = std::vector<float>(n, 0.25f);
    for (std::size_t i = gap; i < gap + 160; ++i) samples[i] = 0.0f;
    const ChunkList chunks = chunk_bounds(samples, 16000);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].second, lo + 160 * 100 + 80);
}

TEST(ChunkBounds, NoQuietPointCutsAtEveryWindowsEnergyOrder) {
    // Rising amplitude: the quietest window is the first one searched, 55 s after the start.
    const std::size_t n = 16000 * 200;
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = static_cast<float>(i % 16000) / 16000.0f + 0.001f * static_cast<float>(i / 16000);
    const ChunkList chunks = chunk_bounds(samples, 16000);
    expect_contiguous(chunks, n);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        const std::size_t len = chunks[i].second - chunks[i].first;
        EXPECT_GE(len, 16000u * 55);
        EXPECT_LE(len, 16000u * 65);
    }
    EXPECT_LE(chunks.back().second - chunks.back().first, 16000u * 65);
}

TEST(ChunkBounds, NanWindowsNeverWin) {
    const std::size_t n = 1'040'001;
    std::vector<float> samples(n, 0.5f);
    // Every window is NaN except one late quiet window.
    for (std::size_t i = 880'000; i < 1'040'000; ++i) samples[i] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 1'000'000; i < 1'000'160; ++i) samples[i] = 0.1f;
    EXPECT_EQ(chunk_bounds(samples, 16000), (ChunkList{{0, 1'000'080}, {1'000'080, n}}));
    // All NaN: no window wins and the cut is the default 60 s mark.
    std::vector<float> nan(n, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(chunk_bounds(nan, 16000), (ChunkList{{0, 960'000}, {960'000, n}}));
}

TEST(ChunkBounds, SearchStopsOneWindowBeforeTheEnd) {
    // Just over 65 s: the search ends at N - w, before the 65 s mark, so the quiet window that ends at
    // 65 s exactly is not searched and the earliest of the equally loud windows wins.
    const std::size_t n = 1'040'100;
    std::vector<float> samples(n, 0.5f);
    for (std::size_t i = 1'039'840; i < 1'040'000; ++i) samples[i] = 0.0f;
    EXPECT_EQ(chunk_bounds(samples, 16000), (ChunkList{{0, 880'080}, {880'080, n}}));
    // With the window inside the search range it wins.
    for (std::size_t i = 1'039'680; i < 1'039'840; ++i) samples[i] = 0.0f;
    EXPECT_EQ(chunk_bounds(samples, 16000), (ChunkList{{0, 1'039'760}, {1'039'760, n}}));
}

TEST(ChunkBounds, RateZeroIsOneChunk) {
    const std::vector<float> samples(10, 0.0f);
    EXPECT_EQ(chunk_bounds(samples, 0), (ChunkList{{0, 10}}));
}
