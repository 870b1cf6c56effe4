#include <cmath>
#include <cstddef>

#include "audio/audio.hpp"
#include "audio/conversion.hpp"

namespace audio {

namespace {

// Each frame's samples are summed in order and divided by the full channel count.
void average_frames(const float* in, std::size_t frames, std::uint16_t channels, float* out) {
    const float divisor = static_cast<float>(channels);
    if (channels == 2) {
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            sum += in[2 * f];
            sum += in[2 * f + 1];
            out[f] = sum / divisor;
        }
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = in + f * channels;
        float sum = 0.0f;
        for (std::uint16_t c = 0; c < channels; ++c) sum += frame[c];
        out[f] = sum / divisor;
    }
}

}  // namespace

namespace detail {

std::size_t mono_length(std::size_t samples, std::uint16_t channels) {
    return channels <= 1 ? samples : (samples + channels - 1) / channels;
}

// A short last frame is divided by the full channel count too (its missing samples count as silence).
void downmix_into(std::span<const float> samples, std::uint16_t channels, std::vector<float>& mono) {
    if (channels <= 1) {
        mono.insert(mono.end(), samples.begin(), samples.end());
        return;
    }
    const std::size_t whole = samples.size() / channels;
    const std::size_t at = mono.size();
    mono.resize(at + mono_length(samples.size(), channels));
    average_frames(samples.data(), whole, channels, mono.data() + at);
    if (whole < mono.size() - at) {
        float sum = 0.0f;
        for (std::size_t i = whole * channels; i < samples.size(); ++i) sum += samples[i];
        mono.back() = sum / static_cast<float>(channels);
    }
}

std::vector<float> resample_to_16k(std::vector<float> mono, std::uint32_t rate) {
    if (mono.empty()) return {};
    if (rate == target_rate || rate == 0) return mono;
    std::vector<float> out;
    out.reserve(Resampler::output_length(mono.size(), rate));
    Resampler resampler(rate);
    resampler.push(mono, out);
    resampler.finish(out);
    return out;
}

}  // namespace detail

// ---- Resampler ----

Resampler::Resampler(std::uint32_t rate) : pass_through_(rate == target_rate || rate == 0) {
    if (pass_through_) return;
    ratio_ = static_cast<double>(target_rate) / static_cast<double>(rate);
    // An output that waits for the final length may lie up to 0.5 / ratio inputs before the end.
    keep_ = static_cast<std::size_t>(std::ceil(0.5 / ratio_)) + 2;
    tail_.reserve(keep_);
}

std::size_t Resampler::output_length(std::size_t inputs, std::uint32_t rate) {
    if (inputs == 0) return 0;
    if (rate == target_rate || rate == 0) return inputs;
    const double r = static_cast<double>(target_rate) / static_cast<double>(rate);
    return static_cast<std::size_t>(std::round(r * static_cast<double>(inputs)));
}

// Input k, which is either in the current block or among the kept ones before it.
float Resampler::at(std::size_t k, std::span<const float> block) const {
    const std::size_t block_start = inputs_ - block.size();
    if (k >= block_start) return block[k - block_start];
    return tail_[tail_.size() - (block_start - k)];
}

// Output i lies at input position i / ratio, between inputs k and k + 1. Before the last block only
// the outputs whose two inputs are there and that the final length will include are written.
void Resampler::emit(std::span<const float> block, bool last, std::vector<float>& out) {
    const std::size_t m = inputs_;
    const auto length = static_cast<std::size_t>(std::round(ratio_ * static_cast<double>(m)));
    for (; next_ < length; ++next_) {
        const double pos = static_cast<double>(next_) / ratio_;
        const double floor_pos = std::floor(pos);
        const auto k = static_cast<std::size_t>(floor_pos);
        if (!last && k + 1 >= m) break;
        const float a = k < m ? at(k, block) : 0.0f;
        const float b = k + 1 < m ? at(k + 1, block) : a;
        const auto t = static_cast<float>(pos - floor_pos);
        const float diff = b - a;
        const float step = diff * t;
        out.push_back(a + step);
    }
}

void Resampler::push(std::span<const float> mono, std::vector<float>& out) {
    if (pass_through_) {
        out.insert(out.end(), mono.begin(), mono.end());
        return;
    }
    if (mono.empty()) return;
    inputs_ += mono.size();
    emit(mono, false, out);
    // Keep the last inputs for the outputs still to come.
    if (mono.size() >= keep_) {
        tail_.assign(mono.end() - static_cast<std::ptrdiff_t>(keep_), mono.end());
    } else {
        const std::size_t total = tail_.size() + mono.size();
        if (total > keep_)
            tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(total - keep_));
        tail_.insert(tail_.end(), mono.begin(), mono.end());
    }
}

void Resampler::finish(std::vector<float>& out) {
    if (pass_through_ || inputs_ == 0) return;
    emit({}, true, out);
}

// ---- StreamConverter ----

StreamConverter::StreamConverter(std::uint16_t channels, std::uint32_t rate)
    : channels_(channels), rate_(rate), resampler_(rate) {}

void StreamConverter::push(std::span<const float> samples, std::vector<float>& out) {
    if (finished_) return;
    if (channels_ <= 1) {
        resampler_.push(samples, out);
        return;
    }
    std::size_t i = 0;
    std::size_t count = 0;
    const std::size_t room = samples.size() / channels_ + 1;
    if (mono_.size() < room) mono_.resize(room);
    // A frame begun in the previous block.
    if (filled_ > 0) {
        for (; filled_ < channels_ && i < samples.size(); ++i, ++filled_) partial_ += samples[i];
        if (filled_ < channels_) return;
        mono_[count++] = partial_ / static_cast<float>(channels_);
        partial_ = 0.0f;
        filled_ = 0;
    }
    const std::size_t whole = (samples.size() - i) / channels_;
    average_frames(samples.data() + i, whole, channels_, mono_.data() + count);
    count += whole;
    // A frame that the next block completes.
    for (i += whole * channels_; i < samples.size(); ++i, ++filled_) partial_ += samples[i];
    resampler_.push(std::span<const float>(mono_.data(), count), out);
}

void StreamConverter::finish(std::vector<float>& out) {
    if (finished_) return;
    finished_ = true;
    if (filled_ > 0) {
        const float last = partial_ / static_cast<float>(channels_);
        resampler_.push(std::span<const float>(&last, 1), out);
        partial_ = 0.0f;
        filled_ = 0;
    }
    resampler_.finish(out);
}

std::vector<float> process_raw(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate) {
    std::vector<float> mono;
    mono.reserve(detail::mono_length(samples.size(), channels));
    detail::downmix_into(samples, channels, mono);
    return detail::resample_to_16k(std::move(mono), rate);
}

}  // namespace audio

namespace audio {}  // namespace audio
