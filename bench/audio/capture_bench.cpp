// The capture path's costs: the data callback per 10 ms block at 48 kHz stereo (it runs on the
// device's real-time thread), process_raw over long recordings, and the memory a recording
// holds. Each figure has a reference in the same run: a plain copy of the same data.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "alloc_counter.hpp"
#include "audio/audio.hpp"

namespace {

constexpr std::size_t block_frames = 480;  // 10 ms at 48 kHz
constexpr std::uint16_t channels = 2;
constexpr std::size_t block_samples = block_frames * channels;
constexpr std::size_t blocks_per_minute = 6000;

std::vector<std::byte> device_block(platform::SampleFormat format) {
    std::vector<std::byte> bytes(block_samples * platform::sample_size(format));
    for (std::size_t i = 0; i < block_samples; ++i) {
        const float x = 0.3f * std::sin(0.01f * static_cast<float>(i));
        if (format == platform::SampleFormat::F32) {
            std::memcpy(bytes.data() + 4 * i, &x, 4);
        } else {
            const auto s = static_cast<std::int16_t>(x * 32767.0f);
            std::memcpy(bytes.data() + 2 * i, &s, 2);
        }
    }
    return bytes;
}

// The reference: copying the block into a preallocated buffer.
void BM_Reference_CopyBlock(benchmark::State& state) {
    const std::vector<std::byte> block = device_block(platform::SampleFormat::F32);
    std::vector<float> target(block_samples);
    for (auto _ : state) {
        std::memcpy(target.data(), block.data(), block.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Reference_CopyBlock);

// Arguments: sample format (0 F32, 1 I16) and whether the block also goes to a journal (written
// to /dev/null by its writer thread, so that the disk does not enter the figure).
void BM_DataCallback(benchmark::State& state) {
    const auto format = state.range(0) == 0 ? platform::SampleFormat::F32 : platform::SampleFormat::I16;
    const bool journalled = state.range(1) != 0;
    const std::vector<std::byte> block = device_block(format);
    const platform::InputData data{format, block};

    std::optional<audio::JournalHandle> journal;
    if (journalled) journal = audio::open_journal("/dev/null", 48000, channels);
    std::optional<audio::Sender<audio::WMsg>> sender;
    if (journal) sender = journal->sender();
    auto sink = audio::make_capture_sink(audio::LevelCell(), sender, channels);
    sender.reset();
    platform::DataCallback callback = audio::make_data_callback(sink, format);

    std::uint64_t allocations = 0;
    std::size_t in_buffer = 0;
    for (auto _ : state) {
        const auto before = bench::alloc_stats().allocations;
        callback(data);
        allocations += bench::alloc_stats().allocations - before;
        // Keep the recording at most a minute long, outside the timing.
        if (++in_buffer == blocks_per_minute) {
            state.PauseTiming();
            benchmark::DoNotOptimize(audio::take_converted(*sink, 48000));
            in_buffer = 0;
            state.ResumeTiming();
        }
    }
    state.counters["allocs_per_block"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    callback = nullptr;
    sink.reset();
    if (journal) journal->finish();
}
BENCHMARK(BM_DataCallback)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

std::vector<float> stereo_recording(std::size_t minutes) {
    std::vector<float> samples(minutes * 60 * 48000 * channels);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.001f * static_cast<float>(i % 100000));
    return samples;
}

// Argument: minutes of 48 kHz stereo.
void BM_Reference_CopyRecording(benchmark::State& state) {
    const std::vector<float> input = stereo_recording(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<float> copy(input);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size() * sizeof(float)));
}
BENCHMARK(BM_Reference_CopyRecording)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProcessRaw(benchmark::State& state) {
    const std::vector<float> input = stereo_recording(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<float> out = audio::process_raw(input, channels, 48000);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size() * sizeof(float)));
}
BENCHMARK(BM_ProcessRaw)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(3);

// A whole capture of the given minutes through the data callback, then the stop's conversion.
// Reports what the recording holds per minute and the peak of the heap over capture and stop.
void BM_CaptureMemory(benchmark::State& state) {
    const auto minutes = static_cast<std::size_t>(state.range(0));
    const std::vector<std::byte> block = device_block(platform::SampleFormat::F32);
    const platform::InputData data{platform::SampleFormat::F32, block};
    double held_per_minute = 0.0, peak_per_minute = 0.0;
    for (auto _ : state) {
        bench::reset_peak();
        const std::int64_t base = bench::alloc_stats().live_bytes;
        auto sink = audio::make_capture_sink(audio::LevelCell(), std::nullopt, channels);
        platform::DataCallback callback = audio::make_data_callback(sink, platform::SampleFormat::F32);
        for (std::size_t b = 0; b < minutes * blocks_per_minute; ++b) callback(data);
        held_per_minute = static_cast<double>(audio::held_bytes(*sink)) / static_cast<double>(minutes);
        std::vector<float> out = audio::take_converted(*sink, 48000);
        benchmark::DoNotOptimize(out.data());
        peak_per_minute =
            static_cast<double>(bench::alloc_stats().peak_bytes - base) / static_cast<double>(minutes);
    }
    const double raw_per_minute = 60.0 * 48000 * channels * sizeof(float);
    state.counters["held_bytes_per_min"] = held_per_minute;
    state.counters["held_vs_raw"] = held_per_minute / raw_per_minute;
    state.counters["peak_bytes_per_min"] = peak_per_minute;
    state.counters["peak_vs_raw"] = peak_per_minute / raw_per_minute;
}
BENCHMARK(BM_CaptureMemory)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
