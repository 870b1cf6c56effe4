// Audio device layer: the default microphone as a callback-driven input stream, and the
// default output device as a player that blocks until its buffer has played.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

constexpr std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
            return "I8";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::I64:
            return "I64";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::U32:
            return "U32";
        case SampleFormat::U64:
            return "U64";
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::F64:
            return "F64";
    }
    return "?";
}

constexpr std::size_t sample_size(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8:
            return 1;
        case SampleFormat::I16:
        case SampleFormat::U16:
            return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32:
            return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64:
            return 8;
    }
    return 1;
}

struct StreamConfig {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// One block of interleaved input in the stream's sample format, native byte order. The bytes
// belong to the device layer and are valid only during the callback; they need not be aligned
// for the sample type, so read them with sample<T>().
struct InputData {
    SampleFormat format = SampleFormat::F32;
    std::span<const std::byte> bytes;

    std::size_t sample_count() const { return bytes.size() / sample_size(format); }

    template <class T>
    T sample(std::size_t index) const {
        T value;
        std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
        return value;
    }
};

// Texts the device layer gives its error callback.
inline constexpr std::string_view device_gone_text =
    "The requested device is no longer available. For example, it has been unplugged.";
inline std::string backend_error_text(std::string_view description) {
    return "A backend-specific error has occurred: " + std::string(description);
}

// Called on the device layer's own I/O thread.
using DataCallback = std::function<void(const InputData&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// Destroying the stream ends the callbacks: once the destructor has returned, neither callback
// runs again and both have been released.
class InputStream {
  public:
    virtual ~InputStream() = default;
    virtual velnor::Status play() = 0;
};

class InputDevice {
  public:
    virtual ~InputDevice() = default;
    virtual velnor::Result<StreamConfig> default_input_config() = 0;
    // Builds a stream with the layer's default buffer size, not yet started.
    virtual velnor::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                            DataCallback on_data,
                                                                            ErrorCallback on_error) = 0;
};

class Player {
  public:
    virtual ~Player() = default;
    // Queues the interleaved buffer at full volume and blocks until it has played to its end.
    virtual velnor::Status play_to_end(std::span<const float> samples, std::uint16_t channels,
                                       std::uint32_t rate) = 0;
};

class OutputDevice {
  public:
    virtual ~OutputDevice() = default;
    virtual velnor::Result<std::unique_ptr<Player>> create_player() = 0;
};

class AudioHost {
  public:
    virtual ~AudioHost() = default;
    // Null when the system has no default input device.
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
    virtual velnor::Result<std::unique_ptr<OutputDevice>> default_output_device() = 0;
};

}  // namespace platform
