// Records the given PulseAudio source into a journal until it is killed.
#include <unistd.h>

#include <cstdio>

#include "audio/audio.hpp"
#include "platform/linux/audio_device/pulse_host.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s JOURNAL SOURCE\n", argv[0]);
        return 2;
    }
    platform::pulse::PulseOptions options;
    options.source = argv[2];
    audio::AudioEngine engine(platform::pulse::make_pulse_host(options));
    engine.start(std::filesystem::path(argv[1]));
    for (;;) ::pause();
}
