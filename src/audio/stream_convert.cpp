// process_raw as the capture runs. Every step repeats the whole-recording arithmetic exactly: frame
// sums are added in the same order in f32, each output position is i / r in f64, and an output is
// written only once both samples it interpolates between exist and the final length (which grows
// with the input) is sure to include it.
#include <cmath>

#include "audio/audio.hpp"

namespace audio {

StreamConverter::StreamConverter(std::uint16_t channels, std::uint32_t rate)
    : channels_(channels),
      identity_(rate == target_rate || rate == 0),
      ratio_(identity_ ? 1.0 : static_cast<double>(target_rate) / static_cast<double>(rate)) {}

void StreamConverter::add_mono(float x) {
    window_.push_back(x);
    ++mono_count_;
}

void StreamConverter::push(std::span<const float> block, std::vector<float>& out) {
    if (finished_) return;
    if (channels_ <= 1) {
        // A single channel is copied, not divided: -0.0 stays -0.0.
        if (identity_) {
            out.insert(out.end(), block.begin(), block.end());
            mono_count_ += block.size();
            return;
        }
        for (float x : block) add_mono(x);
    } else {
        const float divisor = static_cast<float>(channels_);
        for (float x : block) {
            frame_sum_ += x;
            if (++frame_fill_ < channels_) continue;
            const float mono = frame_sum_ / divisor;
            frame_sum_ = 0.0f;
            frame_fill_ = 0;
            if (identity_) {
                out.push_back(mono);
                ++mono_count_;
            } else {
                add_mono(mono);
            }
        }
    }
    if (!identity_) emit_ready(out);
}

void StreamConverter::emit_ready(std::vector<float>& out) {
    // round(r * m) never shrinks as m grows, so an index below it now is below the final length.
    const auto limit = static_cast<std::uint64_t>(std::round(ratio_ * static_cast<double>(mono_count_)));
    while (next_out_ < limit) {
        const double pos = static_cast<double>(next_out_) / ratio_;
        const double floor_pos = std::floor(pos);
        const auto k = static_cast<std::uint64_t>(floor_pos);
        if (k + 1 >= mono_count_) break;  // the next input sample decides b
        const float a = window_[k - window_base_];
        const float b = window_[k + 1 - window_base_];
        const auto t = static_cast<float>(pos - floor_pos);
        const float diff = b - a;
        const float step = diff * t;
        out.push_back(a + step);
        ++next_out_;
    }
    // Samples before the next output's k are needed no more.
    const auto keep_from = static_cast<std::uint64_t>(std::floor(static_cast<double>(next_out_) / ratio_));
    if (keep_from > window_base_) {
        const std::uint64_t drop = std::min<std::uint64_t>(keep_from - window_base_, window_.size());
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
        window_base_ += drop;
    }
}

void StreamConverter::finish(std::vector<float>& out) {
    if (finished_) return;
    finished_ = true;
    if (channels_ > 1 && frame_fill_ > 0) {
        // The short last frame still divides by the full channel count.
        const float mono = frame_sum_ / static_cast<float>(channels_);
        if (identity_) {
            out.push_back(mono);
            ++mono_count_;
        } else {
            add_mono(mono);
        }
    }
    if (identity_ || mono_count_ == 0) return;
    emit_ready(out);
    const auto length = static_cast<std::uint64_t>(std::round(ratio_ * static_cast<double>(mono_count_)));
    for (; next_out_ < length; ++next_out_) {
        const double pos = static_cast<double>(next_out_) / ratio_;
        const double floor_pos = std::floor(pos);
        const auto k = static_cast<std::uint64_t>(floor_pos);
        const float a = k < mono_count_ ? window_[k - window_base_] : 0.0f;
        const float b = k + 1 < mono_count_ ? window_[k + 1 - window_base_] : a;
        const auto t = static_cast<float>(pos - floor_pos);
        const float diff = b - a;
        const float step = diff * t;
        out.push_back(a + step);
    }
    window_.clear();
}

}  // namespace audio
