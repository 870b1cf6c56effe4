// Chunk cutting: the exact arithmetic of the search windows, over the whole audio and as it arrives.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/generated_model.hpp"
#include "transcribe/chunking.hpp"

using transcribe::chunk_bounds;
using transcribe::ChunkList;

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

namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t k65 = 65 * kRate;
constexpr std::size_t kWindow = 160;

std::vector<float> speech_of(std::size_t n) {
    return testsupport::repeated_speech(n);
}

std::vector<float> tone_of(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = 0.4f * static_cast<float>(std::sin(0.17 * static_cast<double>(i)));
    return s;
}

// Cut and pushed in blocks of `block` samples: the chunks as ranges, each checked to hold exactly the
// samples of its range (NaNs compared by their bits).
ChunkList streamed(const std::vector<float>& samples, std::size_t block, std::uint32_t rate = kRate) {
    transcribe::Chunker chunker(rate);
    ChunkList chunks;
    std::size_t at = 0;
    bool same = true;
    auto sink = [&](std::vector<float> chunk) {
        same = same && at + chunk.size() <= samples.size() &&
               (chunk.empty() ||
                std::memcmp(chunk.data(), samples.data() + at, chunk.size() * sizeof(float)) == 0);
        chunks.emplace_back(at, at + chunk.size());
        at += chunk.size();
    };
    for (std::size_t i = 0; i < samples.size(); i += block) {
        const std::size_t n = std::min(block, samples.size() - i);
        chunker.push(std::span<const float>(samples).subspan(i, n), sink);
    }
    chunker.finish(sink);
    EXPECT_TRUE(same) << "a chunk holds other samples than its range";
    EXPECT_EQ(chunker.pushed(), samples.size());
    return chunks;
}

}  // namespace

// The cuts made as the audio arrives equal those made over the whole, whatever the block size, also where
// the end of the audio bounds the last search (within one window past 65 s of a chunk's start).
TEST(Chunker, StreamedCutsEqualTheWholeAudiosCuts) {
    struct Signal {
        std::string name;
        std::vector<float> samples;
        bool one_by_one = false;  // pushed a sample at a time too (slow under the sanitizers)
    };
    std::vector<Signal> signals;
    signals.push_back({"empty", {}});
    signals.push_back({"silence, 140 s", std::vector<float>(140 * kRate, 0.0f)});
    signals.push_back({"tone, 140 s", tone_of(140 * kRate)});
    signals.push_back({"speech, 140 s", speech_of(140 * kRate), true});
    {
        // Loud, with the quietest window the last one searched: each cut lands 65 s (less half a window)
        // after its chunk's start.
        std::vector<float> s = tone_of(140 * kRate);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] += 0.5f;
        std::size_t start = 0;
        while (start + k65 <= s.size()) {
            std::fill(s.begin() + static_cast<std::ptrdiff_t>(start + k65 - kWindow),
                      s.begin() + static_cast<std::ptrdiff_t>(start + k65), 0.0f);
            start += k65 - kWindow / 2;
        }
        const ChunkList whole = chunk_bounds(s, kRate);
        ASSERT_GE(whole.size(), 3u);
        EXPECT_EQ(whole[0].second, k65 - kWindow / 2);
        signals.push_back({"cuts at 65 s", std::move(s)});
    }
    {
        // Blocks of NaN here and there, some inside the searches.
        std::vector<float> s = speech_of(140 * kRate);
        for (std::size_t at : {std::size_t{3}, std::size_t{56 * kRate}, std::size_t{58 * kRate + 17},
                               std::size_t{120 * kRate}, std::size_t{139 * kRate}}) {
            std::fill(s.begin() + static_cast<std::ptrdiff_t>(at),
                      s.begin() + static_cast<std::ptrdiff_t>(at + 4000),
                      std::numeric_limits<float>::quiet_NaN());
        }
        signals.push_back({"NaN blocks", std::move(s)});
    }
    signals.push_back(
        {"all NaN, 70 s", std::vector<float>(70 * kRate, std::numeric_limits<float>::quiet_NaN())});
    // Lengths around every boundary of the rule: one chunk up to 65 s; the last search bounded by the end
    // up to 65 s and one window; the same after the first cut.
    const std::vector<float> tone = tone_of(140 * kRate);
    const std::size_t first_cut = chunk_bounds(tone, kRate)[0].second;
    for (const std::size_t n : {k65 - 1, k65, k65 + 1, k65 + kWindow - 1, k65 + kWindow, k65 + kWindow + 1,
                                first_cut + k65, first_cut + k65 + 1, first_cut + k65 + kWindow - 1,
                                first_cut + k65 + kWindow, first_cut + k65 + kWindow + 1}) {
        signals.push_back({"tone of " + std::to_string(n) + " samples",
                           std::vector<float>(tone.begin(), tone.begin() + static_cast<std::ptrdiff_t>(n)),
                           n == k65 + kWindow || n == first_cut + k65 + kWindow});
    }

    const std::size_t blocks[] = {1,
                                  7,
                                  441,
                                  16000,
                                  k65 + kWindow - 1,
                                  k65 + kWindow,
                                  60 * kRate,
                                  std::numeric_limits<std::size_t>::max()};
    for (const Signal& signal : signals) {
        const ChunkList whole = chunk_bounds(signal.samples, kRate);
        for (const std::size_t block : blocks) {
            if (block == 1 && !signal.one_by_one) continue;
            EXPECT_EQ(streamed(signal.samples, block), whole) << signal.name << ", blocks of " << block;
        }
    }
}

TEST(Chunker, OtherRatesCutAsTheWholeAudio) {
    const std::pair<std::uint32_t, std::size_t> cases[] = {
        {100, 6'501}, {100, 20'000}, {1, 200}, {44'100, 44'100 * 140}};
    for (const auto& [rate, n] : cases) {
        std::vector<float> s(n);
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
        for (const std::size_t block : {std::size_t{1}, std::size_t{13}, n}) {
            if (block == 1 && n > 1'000'000) continue;
            EXPECT_EQ(streamed(s, block, rate), chunk_bounds(s, rate))
                << rate << " Hz, " << n << ", " << block;
        }
    }
}

// Each chunk is handed on as soon as 65 s and one window past its start have arrived, never later, and
// no more than that is held.
TEST(Chunker, AChunkIsHandedOnAsSoonAsItsCutIsPlaced) {
    const std::vector<float> s = speech_of(130 * kRate);
    const ChunkList whole = chunk_bounds(s, kRate);
    ASSERT_GE(whole.size(), 2u);
    transcribe::Chunker chunker(kRate);
    std::vector<std::size_t> handed_at;  // how much had been pushed when each chunk came
    std::size_t pushed = 0;
    auto sink = [&](std::vector<float>) { handed_at.push_back(pushed); };
    for (std::size_t i = 0; i < s.size(); ++i) {
        pushed = i + 1;
        chunker.push(std::span<const float>(s).subspan(i, 1), sink);
    }
    ASSERT_EQ(handed_at.size(), whole.size() - 1) << "the last chunk waits for the end";
    for (std::size_t k = 0; k + 1 < whole.size(); ++k) {
        EXPECT_EQ(handed_at[k], whole[k].first + k65 + kWindow) << k;
    }
}

// Chunks transcribed as they are cut and joined as one text; a chunk that may not be transcribed yet
// waits, in order, until it may or until the end.
TEST(ChunkedTranscription, JoinsTheChunksInOrderAndHoldsThoseNotReadyYet) {
    const std::vector<float> s(2'000'000, 0.0f);  // chunks of 880,080, 880,080 and 239,840 samples
    struct Case {
        const char* what;
        std::vector<std::string> transcripts;
        bool clean;
        bool ready_after_first_push;
        std::string text;
        std::string raw;
    };
    const Case cases[] = {
        {"plain", {"one", "two", "three"}, false, true, "one two three", "one two three"},
        {"a chunk of nothing adds nothing", {"one", "", "three"}, false, true, "one three", "one three"},
        {"each chunk cleaned on its own",
         {"um one", "two", "um three"},
         true,
         true,
         "One. Two. Three.",
         "um one two um three"},
        {"never ready until the end",
         {"one", "two", "three"},
         false,
         false,
         "one two three",
         "one two three"},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> sizes, done;
        bool ready = false;
        std::size_t transcribed_while_pushing = 0;
        transcribe::ChunkedTranscription t(
            {.transcribe =
                 [&](std::vector<float> chunk) {
                     const std::size_t k = sizes.size();
                     sizes.push_back(chunk.size());
                     return c.transcripts.at(k);
                 },
             .clean = c.clean ? std::function<std::string(const std::string&)>([](const std::string& text) {
                 std::string out = text.rfind("um ", 0) == 0 ? text.substr(3) : text;
                 out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
                 return out + ".";
             })
                              : nullptr,
             .ready = [&] { return ready; },
             .done = [&](std::size_t k) { done.push_back(k); }});
        t.push(std::span<const float>(s).subspan(0, 1'000'000));
        EXPECT_TRUE(sizes.empty()) << c.what << ": the model was not ready";
        ready = c.ready_after_first_push;
        t.push(std::span<const float>(s).subspan(1'000'000));
        transcribed_while_pushing = sizes.size();
        const transcribe::ChunkedText joined = t.finish();
        EXPECT_EQ(transcribed_while_pushing, c.ready_after_first_push ? 2u : 0u) << c.what;
        EXPECT_EQ(sizes, (std::vector<std::size_t>{880'080, 880'080, 239'840})) << c.what;
        EXPECT_EQ(done, (std::vector<std::size_t>{1, 2, 3})) << c.what;
        EXPECT_EQ(joined.text, c.text) << c.what;
        EXPECT_EQ(joined.raw, c.raw) << c.what;
        EXPECT_EQ(t.samples(), s.size()) << c.what;
    }
}
