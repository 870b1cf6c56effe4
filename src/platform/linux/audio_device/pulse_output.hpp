#pragma once

#include <memory>
#include <string>

#include "platform/audio_device.hpp"
#include "platform/linux/audio_device/pulse_connection.hpp"

namespace platform::pulse {

// A sink as the application's output device; each player is one playback stream on it.
class PulseOutputDevice : public OutputDevice {
  public:
    PulseOutputDevice(std::shared_ptr<PulseConnection> connection, std::string sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    velnor::Result<std::unique_ptr<Player>> create_player() override;

  private:
    std::shared_ptr<PulseConnection> connection_;
    std::string sink_;
};

}  // namespace platform::pulse
