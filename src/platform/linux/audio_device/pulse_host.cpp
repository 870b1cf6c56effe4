/*
 * Implements the audio host over PulseAudio. Each device request opens a new PulseConnection. When
 * the options name no source or sink, it asks the server for its current default. The resulting
 * device keeps the connection alive through its shared pointer, and the host keeps nothing but its
 * options.
 */
#include "platform/linux/audio_device/pulse_host.hpp"

#include "platform/linux/audio_device/pulse_connection.hpp"
#include "platform/linux/audio_device/pulse_input.hpp"
#include "platform/linux/audio_device/pulse_output.hpp"

namespace platform::pulse {

namespace {

class PulseHost : public AudioHost {
  public:
    explicit PulseHost(PulseOptions options) : options_(std::move(options)) {}

    std::unique_ptr<InputDevice> default_input_device() override {
        auto connection = PulseConnection::connect(options_.application_name, options_.server);
        // Input failures carry no message: a failed connection, a failed lookup and a server
        // without a default source all yield no device.
        if (!connection) return nullptr;
        std::string source = options_.source;
        if (source.empty()) {
            auto defaults = (*connection)->defaults();
            if (!defaults || defaults->source.empty()) return nullptr;
            source = defaults->source;
        }
        return std::make_unique<PulseInputDevice>(std::move(*connection), std::move(source));
    }

    velnor::Result<std::unique_ptr<OutputDevice>> default_output_device() override {
        using R = velnor::Result<std::unique_ptr<OutputDevice>>;
        auto connection = PulseConnection::connect(options_.application_name, options_.server);
        // Unlike the input side, each failure is returned with its text.
        if (!connection) return R::err(connection.error());
        std::string sink = options_.sink;
        if (sink.empty()) {
            auto defaults = (*connection)->defaults();
            if (!defaults) return R::err(defaults.error());
            // A missing default sink has its own message, distinct from a failed query.
            if (defaults->sink.empty()) return R::err("no default output device");
            sink = defaults->sink;
        }
        return R::ok(std::make_unique<PulseOutputDevice>(std::move(*connection), std::move(sink)));
    }

  private:
    PulseOptions options_;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_host(PulseOptions options) {
    return std::make_unique<PulseHost>(std::move(options));
}

}  // namespace platform::pulse
