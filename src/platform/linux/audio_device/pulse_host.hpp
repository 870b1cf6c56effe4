// The audio device layer over the PulseAudio client library (threaded main loop).
#pragma once

#include <memory>
#include <string>

#include "platform/audio_device.hpp"

namespace platform::pulse {

struct PulseOptions {
    std::string application_name = "velnor";
    // Empty: the server libpulse finds itself ($PULSE_SERVER, client.conf, the session daemon).
    std::string server;
    // Empty: the server's default source and sink.
    std::string source;
    std::string sink;
};

// Every device query connects afresh, so a restarted server or a new default device is picked
// up by the next capture or playback.
std::unique_ptr<AudioHost> make_pulse_host(PulseOptions options = {});

}  // namespace platform::pulse
