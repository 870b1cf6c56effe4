// The capture path's costs: the data callback per 10 ms block at 48 kHz stereo (it runs on the
// device's real-time thread), process_raw over long recordings, and the memory a recording
// holds. Each figure has a reference in the same run: a plain copy of the same data, or the
// former capture that kept the device's layout until the stop.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "audio/audio.hpp"
#include "audio/conversion.hpp"
#include "platform/fake/audio_device/fake_audio.hpp"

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
    if (journalled) {
        if (auto opened = audio::open_journal(std::filesystem::path("/dev/null"), 48000, channels))
            journal = std::move(*opened);
    }
    std::optional<audio::Sender<audio::WMsg>> sender;
    if (journal) sender = journal->sender();
    auto sink = audio::make_capture_sink(audio::LevelCell(), sender, channels, 48000);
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
            benchmark::DoNotOptimize(audio::take_recording(*sink));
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
        auto sink = audio::make_capture_sink(audio::LevelCell(), std::nullopt, channels, 48000);
        platform::DataCallback callback = audio::make_data_callback(sink, platform::SampleFormat::F32);
        for (std::size_t b = 0; b < minutes * blocks_per_minute; ++b) callback(data);
        held_per_minute = static_cast<double>(audio::held_bytes(*sink)) / static_cast<double>(minutes);
        std::vector<float> out = audio::take_recording(*sink);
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

// The capture as it was before it converted block by block: the device's f32 samples kept in
// chunks of whole frames until the stop, then averaged chunk by chunk and resampled once.
class FormerCapture {
  public:
    void append(std::span<const float> block) {
        constexpr std::size_t chunk = (std::size_t{1} << 15) * channels;
        while (!block.empty()) {
            if (chunks_.empty() || chunks_.back().size() == chunk) chunks_.emplace_back().reserve(chunk);
            const std::size_t n = std::min(block.size(), chunk - chunks_.back().size());
            chunks_.back().insert(chunks_.back().end(), block.begin(),
                                  block.begin() + static_cast<std::ptrdiff_t>(n));
            block = block.subspan(n);
            total_ += n;
        }
    }
    std::vector<float> take(std::uint32_t rate) {
        std::vector<float> mono;
        mono.reserve(audio::detail::mono_length(total_, channels));
        for (auto& chunk : chunks_) {
            audio::detail::downmix_into(chunk, channels, mono);
            std::vector<float>().swap(chunk);
        }
        return audio::detail::resample_to_16k(std::move(mono), rate);
    }

  private:
    std::vector<std::vector<float>> chunks_;
    std::size_t total_ = 0;
};

// One dictation of `minutes` at 48 kHz stereo in a child process, blocks fed as fast as they are
// taken; answers the child's peak resident memory in bytes and the seconds the dictation took.
// Variant 0 is the former capture (its data callback appends the device block), 1 the capture
// engine itself over a fake device; -1 does nothing, for the child's own baseline.
std::pair<double, double> dictation_in_child(std::size_t minutes, int variant) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<float> block(block_samples);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
        const std::size_t blocks = minutes * blocks_per_minute;
        std::size_t answered = 0;
        if (variant >= 0) {
            auto fake = platform::fake::FakeAudio::create();
            const platform::StreamConfig config{48000, channels, platform::SampleFormat::F32};
            fake->set_input(config);
            // Both captures are fed alike: the fake device's I/O thread calls their data callback.
            auto feed = [&] {
                while (fake->streams_playing() == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const std::vector<std::byte> bytes = platform::fake::block_of(block);
                for (std::size_t b = 0; b < blocks; ++b) {
                    fake->deliver(bytes);
                    if (b % 64 == 63) fake->wait_idle();  // keep the fake's own queue short
                }
                fake->wait_idle();
            };
            if (variant == 0) {
                auto former = std::make_shared<FormerCapture>();
                auto device = fake->host()->default_input_device();
                auto stream = device->build_input_stream(
                    config,
                    [former, scratch = std::vector<float>()](const platform::InputData& data) mutable {
                        scratch.resize(data.sample_count());
                        for (std::size_t i = 0; i < scratch.size(); ++i) scratch[i] = data.sample<float>(i);
                        former->append(scratch);
                    },
                    [](const std::string&) {});
                if (!stream || !(*stream)->play()) ::_exit(2);
                feed();
                stream->reset();
                answered = former->take(48000).size();
            } else {
                audio::AudioEngine engine(fake->host());
                engine.start(std::nullopt);
                feed();
                answered = engine.stop().size();
            }
        }
        ::_exit(variant < 0 || answered == minutes * 60 * 16000 ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1.0, seconds};
    return {static_cast<double>(usage.ru_maxrss) * 1024.0, seconds};
}

// Arguments: minutes. Peak resident memory and time of a whole dictation through the capture
// engine, against the former capture in the same run (each in a fresh child, less a child's
// baseline); the ratios are now / before.
void BM_DictationPeakMemory(benchmark::State& state) {
    const auto minutes = static_cast<std::size_t>(state.range(0));
    double before_bytes = 0, now_bytes = 0, before_s = 0, now_s = 0;
    for (auto _ : state) {
        const double base = dictation_in_child(0, -1).first;
        const auto before = dictation_in_child(minutes, 0);
        const auto now = dictation_in_child(minutes, 1);
        if (before.first < 0 || now.first < 0) {
            state.SkipWithError("a dictation answered the wrong number of samples");
            return;
        }
        before_bytes = before.first - base;
        now_bytes = now.first - base;
        before_s = before.second;
        now_s = now.second;
    }
    state.counters["before_peak_MB"] = before_bytes / 1e6;
    state.counters["now_peak_MB"] = now_bytes / 1e6;
    state.counters["peak_now_vs_before"] = now_bytes / before_bytes;
    state.counters["now_MB_per_min"] = now_bytes / 1e6 / static_cast<double>(minutes);
    state.counters["time_now_vs_before"] = now_s / before_s;
}
BENCHMARK(BM_DictationPeakMemory)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
