#pragma once

#include <memory>
#include <string>

#include "platform/audio_device.hpp"
#include "platform/linux/audio_device/pulse_connection.hpp"

namespace platform::pulse {

// A source as the application's input device.
class PulseInputDevice : public InputDevice {
  public:
    PulseInputDevice(std::shared_ptr<PulseConnection> connection, std::string source)
        : connection_(std::move(connection)), source_(std::move(source)) {}

    velnor::Result<StreamConfig> default_input_config() override;
    velnor::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                    DataCallback on_data,
                                                                    ErrorCallback on_error) override;

  private:
    std::shared_ptr<PulseConnection> connection_;
    std::string source_;
};

// The text for a failed stream or query, by the context's error code.
std::string describe_error(int error);

}  // namespace platform::pulse
