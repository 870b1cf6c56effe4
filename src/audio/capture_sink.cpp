#include <algorithm>
#include <cmath>
#include <mutex>

#include "audio/audio.hpp"
#include "audio/sample_buffer.hpp"

namespace audio {

class CaptureSink {
  public:
    CaptureSink(LevelCell level, std::optional<Sender<WMsg>> journal, std::uint16_t channels,
                std::uint32_t rate, std::shared_ptr<RecordingFeed> feed)
        : level_(std::move(level)),
          journal_(std::move(journal)),
          converter_(channels, rate),
          samples_(feed ? std::move(feed) : std::make_shared<SampleBuffer>()) {}

    // Runs on the device's I/O thread: no disk, no waiting on the journal queue. `converted` is
    // filled with the block's 16 kHz samples; with a journal it is handed over to the queue.
    void on_block(const std::vector<float>& block, std::vector<float>& converted) {
        update_level(block);
        converted.clear();
        std::lock_guard lock(convert_mutex_);
        converter_.push(block, converted);
        samples_->append(converted);
        if (journal_ && !converted.empty()) (void)journal_->try_send(std::move(converted));
    }

    std::vector<float> take() {
        std::vector<float> tail;
        {
            std::lock_guard lock(convert_mutex_);
            converter_.finish(tail);
            samples_->append(tail);
        }
        // The journal then holds what the stop answers, but for blocks its queue refused.
        if (journal_ && !tail.empty()) (void)journal_->send(std::move(tail));
        samples_->end();
        return samples_->take_all();
    }

    SampleBuffer& samples() { return *samples_; }
    bool journalling() const { return journal_.has_value(); }

  private:
    // Rises at once to a louder block, otherwise decays by 0.82 per block. A NaN or infinite sample
    // counts as silence, as it does for the recogniser: the rest of its block still moves the meter.
    void update_level(const std::vector<float>& block) {
        if (block.empty()) return;
        float sum = 0.0f;
        for (float x : block) {
            if (std::isfinite(x)) sum += x * x;
        }
        const float rms = std::sqrt(sum / static_cast<float>(block.size()));
        const float v = std::clamp(rms * 24.0f, 0.0f, 1.0f);
        const float old = level_.load();
        level_.store(v > old ? v : old * 0.82f);
    }

    LevelCell level_;
    std::optional<Sender<WMsg>> journal_;
    // Taken by the device thread per block and by the stop once; they never contend.
    std::mutex convert_mutex_;
    StreamConverter converter_;
    std::shared_ptr<SampleBuffer> samples_;
};

namespace {

template <class T, class Convert>
void convert_block(const platform::InputData& data, std::vector<float>& out, Convert convert) {
    const std::size_t n = data.sample_count();
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = convert(data.sample<T>(i));
}

void to_f32(const platform::InputData& data, std::vector<float>& out) {
    switch (data.format) {
        case platform::SampleFormat::F32:
            convert_block<float>(data, out, [](float x) { return x; });
            break;
        case platform::SampleFormat::I16:
            convert_block<std::int16_t>(data, out,
                                        [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; });
            break;
        case platform::SampleFormat::U16:
            convert_block<std::uint16_t>(
                data, out, [](std::uint16_t x) { return (static_cast<float>(x) / 65535.0f) * 2.0f - 1.0f; });
            break;
        default:
            out.clear();
            break;
    }
}

}  // namespace

std::shared_ptr<CaptureSink> make_capture_sink(LevelCell level, std::optional<Sender<WMsg>> journal,
                                               std::uint16_t channels, std::uint32_t rate,
                                               std::shared_ptr<RecordingFeed> feed) {
    return std::make_shared<CaptureSink>(std::move(level), std::move(journal), channels, rate,
                                         std::move(feed));
}

platform::DataCallback make_data_callback(std::shared_ptr<CaptureSink> sink, platform::SampleFormat format) {
    switch (format) {
        case platform::SampleFormat::F32:
        case platform::SampleFormat::I16:
        case platform::SampleFormat::U16:
            break;
        default:
            return {};
    }
    // The device block is converted into a buffer reused from call to call, and so is its 16 kHz
    // form without a journal; with one, that form is a fresh list handed over to the journal queue.
    return [sink = std::move(sink), format, device = std::vector<float>(),
            scratch = std::vector<float>()](const platform::InputData& data) mutable {
        if (data.format != format) return;
        to_f32(data, device);
        std::vector<float> fresh;
        std::vector<float>& converted = sink->journalling() ? fresh : scratch;
        sink->on_block(device, converted);
    };
}

std::vector<float> take_recording(CaptureSink& sink) {
    return sink.take();
}

std::size_t held_bytes(CaptureSink& sink) {
    return sink.samples().held_bytes();
}

}  // namespace audio
