/*
 * Captures audio from a PulseAudio source. PulseInputDevice reads the source's sample layout to
 * offer a default configuration and builds a PulseInputStream for a chosen one. The stream is
 * created and connected corked under the shared connection's lock and waits until it is ready;
 * play() then uncorks it. Samples arrive on the main loop's thread through on_read, which hands
 * each peeked block to the data callback, while on_state reports a failure of a stream that had
 * become ready, once, through the error callback. describe_error maps the context's error codes to
 * the layer's texts.
 */
#include "platform/linux/audio_device/pulse_input.hpp"

#include <optional>

#include "common/thread.hpp"

namespace platform::pulse {

namespace {

// The server converts a source's samples to whatever format a record stream asks for. 16-bit and
// companded sources are read as 16-bit samples, float sources as float; every other integer format
// (8, 24 and 32 bits) is read as float, which holds 8- and 24-bit samples exactly and is what the
// capture turns every sample into anyway.
std::optional<SampleFormat> format_of(pa_sample_format_t format) {
    // Any value without a case here makes default_input_config() fail with an unknown-format
    // error.
    switch (format) {
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return SampleFormat::I16;
        case PA_SAMPLE_U8:
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            return SampleFormat::F32;
        default:
            return std::nullopt;
    }
}

// Used for the stream actually opened. The native-endian variants mean the bytes handed to on_data
// need no swapping. A format without a case is refused by build_input_stream().
std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        default:
            return std::nullopt;
    }
}

// fragsize is derived from this value. At 48000 Hz, 2 channels and F32, pa_usec_to_bytes gives
// 48000 × 0.01 × 2 × 4 = 3840 bytes per fragment.
constexpr pa_usec_t block_usec = 10'000;  // the layer's default buffer size: 10 ms

class PulseInputStream : public InputStream {
  public:
    PulseInputStream(std::shared_ptr<PulseConnection> connection, SampleFormat format, DataCallback on_data,
                     ErrorCallback on_error)
        : connection_(std::move(connection)),
          format_(format),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}
    PulseInputStream(const PulseInputStream&) = delete;
    PulseInputStream& operator=(const PulseInputStream&) = delete;

    // If connect() never created a stream, there is nothing to release. Otherwise both callbacks
    // are cleared under the lock first, so the loop thread cannot call into this object once
    // destruction has begun.
    ~PulseInputStream() override {
        if (stream_ == nullptr) return;
        auto held = connection_->lock();
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    // Connects the record stream corked; play() uncorks it.
    velnor::Status connect(const std::string& source, const pa_sample_spec& layout) {
        auto held = connection_->lock();
        // The stream keeps `this` as its callback userdata, so the object must not move; it lives
        // behind the unique_ptr returned by build_input_stream().
        stream_ = pa_stream_new(connection_->context(), "velnor capture", &layout, nullptr);
        if (stream_ == nullptr) return velnor::Status::err(describe_error(pa_context_errno(ctx())));
        pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);

        // Only fragsize matters to a record stream; the fields set to -1 leave their values to the
        // server.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(block_usec, &layout));
        // Bound to this source: when it goes away the stream fails instead of moving elsewhere.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE);
        // Failures of creation and connection are read from the context's error number.
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
            return velnor::Status::err(describe_error(pa_context_errno(ctx())));
        }
        // The state callback signals the loop, so each state change wakes this wait. live_ is set
        // only on READY, which marks the point from which on_state reports failures.
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) {
                live_ = true;
                return velnor::Status::ok();
            }
            if (!PA_STREAM_IS_GOOD(state)) {
                return velnor::Status::err(describe_error(pa_context_errno(ctx())));
            }
            connection_->wait();
        }
    }

    velnor::Status play() override {
        auto held = connection_->lock();
        // A stream that has failed since connect() is refused before any cork request is sent.
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return velnor::Status::err(describe_error(pa_context_errno(ctx())));
        }
        // If the context fails before the cork completes, run() returns with success still false,
        // and the error is reported.
        struct Done {
            const PulseConnection* connection;
            bool success = false;
        } done{connection_.get()};
        connection_->run(pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* data) {
                auto* d = static_cast<Done*>(data);
                d->success = success != 0;
                d->connection->signal();
            },
            &done));
        if (!done.success) return velnor::Status::err(describe_error(pa_context_errno(ctx())));
        return velnor::Status::ok();
    }

  private:
    pa_context* ctx() const { return connection_->context(); }

    // failed_ makes the error callback fire at most once per stream, and it also stops on_read
    // from delivering further blocks.
    static void on_state(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseInputStream*>(data);
        // A stream that never got ready is reported by connect() alone.
        if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->live_ && !self->failed_) {
            self->failed_ = true;
            self->on_error_(describe_error(pa_context_errno(self->ctx())));
        }
        self->connection_->signal();
    }

    // On the main loop's thread, with its lock held.
    static void on_read(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<PulseInputStream*>(data);
        // Blocks are cut to a whole number of samples. With F32 (4 bytes), a 10-byte peek yields
        // an 8-byte block.
        const std::size_t unit = sample_size(self->format_);
        while (pa_stream_readable_size(stream) > 0) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            // A failed peek or an empty buffer ends this round; the next read callback resumes.
            if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
            // A hole in the recording (bytes == nullptr) carries no samples.
            if (bytes != nullptr && !self->failed_) {
                const std::size_t whole = size - size % unit;
                const InputData block{self->format_, std::span(static_cast<const std::byte*>(bytes), whole)};
                // Nothing may unwind into the sound server's library: a block that fails is dropped.
                (void)velnor::run_guarded("audio", "capture callback",
                                          [self, &block] { self->on_data_(block); });
            }
            // Every successful peek, hole or not, must be followed by a drop, or the same fragment
            // would be peeked again.
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<PulseConnection> connection_;
    SampleFormat format_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    bool live_ = false;
    bool failed_ = false;
};

}  // namespace

// PA_ERR_KILLED and PA_ERR_NOENTITY read as the shared device-gone text, so callers can tell a
// vanished device from other errors. Every other code is wrapped around libpulse's own
// description.
std::string describe_error(int error) {
    if (error == PA_ERR_KILLED || error == PA_ERR_NOENTITY) return std::string(device_gone_text);
    return backend_error_text(pa_strerror(error));
}

// Looks the source up by name and offers its rate and channel count with the format format_of()
// picks. If the source no longer exists, layout stays empty and the context's error is returned.
velnor::Result<StreamConfig> PulseInputDevice::default_input_config() {
    using R = velnor::Result<StreamConfig>;
    struct Query {
        const PulseConnection* connection;
        std::optional<pa_sample_spec> layout;
    } query{connection_.get(), std::nullopt};
    auto held = connection_->lock();
    // The lookup needs the lock like every libpulse call.
    connection_->run(pa_context_get_source_info_by_name(
        connection_->context(), source_.c_str(),
        [](pa_context*, const pa_source_info* info, int, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info != nullptr) q->layout = info->sample_spec;
            q->connection->signal();
        },
        &query));
    if (!query.layout) return R::err(describe_error(pa_context_errno(connection_->context())));
    const std::optional<SampleFormat> format = format_of(query.layout->format);
    if (!format) return R::err(backend_error_text("unknown sample format of the source"));
    return R::ok(StreamConfig{query.layout->rate, query.layout->channels, *format});
}

velnor::Result<std::unique_ptr<InputStream>> PulseInputDevice::build_input_stream(const StreamConfig& config,
                                                                                  DataCallback on_data,
                                                                                  ErrorCallback on_error) {
    using R = velnor::Result<std::unique_ptr<InputStream>>;
    const std::optional<pa_sample_format_t> format = pulse_format(config.format);
    if (!format) {
        return R::err(backend_error_text("sample format " + std::string(sample_format_name(config.format)) +
                                         " is not available"));
    }
    // config.channels is checked against PA_CHANNELS_MAX, not the narrowed copy. For example, 300
    // channels would become 44 as a uint8_t and might otherwise pass as valid.
    const pa_sample_spec layout{*format, config.rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&layout)) {
        return R::err(backend_error_text("invalid stream configuration"));
    }
    // The stream shares the connection, so the connection outlives this device if the stream does.
    auto stream = std::make_unique<PulseInputStream>(connection_, config.format, std::move(on_data),
                                                     std::move(on_error));
    if (auto connected = stream->connect(source_, layout); !connected) {
        return R::err(connected.error());
    }
    return R::ok(std::move(stream));
}

}  // namespace platform::pulse
