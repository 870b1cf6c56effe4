/*
 * Plays buffers of float samples to a PulseAudio sink. create_player() only checks that the shared
 * connection is still good. Each play_to_end() call opens its own playback stream and waits until
 * it is ready. It then writes as much as the server will take each time the server signals room,
 * and finally drains the stream, so the call returns once the server has played it. All of this
 * runs under the connection's lock, which wait() releases while the loop thread delivers
 * callbacks.
 */
#include "platform/linux/audio_device/pulse_output.hpp"

#include <algorithm>

#include "platform/linux/audio_device/pulse_input.hpp"

namespace platform::pulse {

namespace {

class PulsePlayer : public Player {
  public:
    PulsePlayer(std::shared_ptr<PulseConnection> connection, std::string sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    velnor::Status play_to_end(std::span<const float> samples, std::uint16_t channels,
                               std::uint32_t rate) override {
        // Samples are interleaved floats, so size_bytes() counts all channels. The native-endian
        // float format matches them as they lie in memory.
        const pa_sample_spec layout{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
        if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&layout)) {
            return velnor::Status::err(backend_error_text("invalid playback configuration"));
        }
        auto held = connection_->lock();
        // Stream is declared after the lock, so on every return the stream is released while the
        // lock is still held.
        Stream stream(pa_stream_new(connection_->context(), "velnor playback", &layout, nullptr));
        if (stream.get() == nullptr) return failure();
        // Both callbacks get the connection rather than this player, and do nothing but signal it.
        pa_stream_set_state_callback(stream.get(), &PulsePlayer::wake, connection_.get());
        pa_stream_set_write_callback(stream.get(), &PulsePlayer::wake_write, connection_.get());

        pa_cvolume volume;
        // Unity volume on every channel.
        pa_cvolume_set(&volume, layout.channels, PA_VOLUME_NORM);
        if (pa_stream_connect_playback(stream.get(), sink_.c_str(), nullptr, PA_STREAM_NOFLAGS, &volume,
                                       nullptr) < 0) {
            return failure();
        }
        if (!wait_ready(stream.get())) return failure();

        const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
        std::size_t left = samples.size_bytes();
        while (left > 0) {
            if (pa_stream_get_state(stream.get()) != PA_STREAM_READY) return failure();
            const std::size_t writable = pa_stream_writable_size(stream.get());
            // pa_stream_writable_size reports an error as (size_t)-1.
            if (writable == static_cast<std::size_t>(-1)) return failure();
            // No room yet: wait for the write callback or a state change, then check the state
            // again before writing.
            if (writable == 0) {
                connection_->wait();
                continue;
            }
            const std::size_t n = std::min(writable, left);
            // With no free callback, libpulse copies the data, so the samples need not outlive
            // this call.
            if (pa_stream_write(stream.get(), bytes, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                return failure();
            }
            bytes += n;
            left -= n;
        }

        struct Drained {
            const PulseConnection* connection;
            bool success = false;
        } drained{connection_.get()};
        // The drain completes once the server has played everything written; a failed context
        // leaves success false.
        connection_->run(pa_stream_drain(
            stream.get(),
            [](pa_stream*, int success, void* data) {
                auto* d = static_cast<Drained*>(data);
                d->success = success != 0;
                d->connection->signal();
            },
            &drained));
        if (!drained.success) return failure();
        return velnor::Status::ok();
    }

  private:
    // Owns the playback stream; released under the main loop's lock, which the caller holds.
    class Stream {
      public:
        explicit Stream(pa_stream* stream) : stream_(stream) {}
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        ~Stream() {
            if (stream_ == nullptr) return;
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_stream* get() const { return stream_; }

      private:
        pa_stream* stream_;
    };

    static void wake(pa_stream*, void* connection) { static_cast<PulseConnection*>(connection)->signal(); }
    static void wake_write(pa_stream*, std::size_t, void* connection) {
        static_cast<PulseConnection*>(connection)->signal();
    }

    bool wait_ready(pa_stream* stream) const {
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) return true;
            if (!PA_STREAM_IS_GOOD(state)) return false;
            connection_->wait();
        }
    }

    velnor::Status failure() const {
        return velnor::Status::err(describe_error(pa_context_errno(connection_->context())));
    }

    std::shared_ptr<PulseConnection> connection_;
    std::string sink_;
};

}  // namespace

// The check is made under the lock, which is released before the player is made.
velnor::Result<std::unique_ptr<Player>> PulseOutputDevice::create_player() {
    using R = velnor::Result<std::unique_ptr<Player>>;
    {
        auto held = connection_->lock();
        if (!connection_->context_good()) return R::err(connection_->last_error());
    }
    return R::ok(std::make_unique<PulsePlayer>(connection_, sink_));
}

}  // namespace platform::pulse
