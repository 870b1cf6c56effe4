// A null sink of its own on the test PulseAudio daemon ($PULSE_SERVER): what is played into the
// sink comes out of its monitor source, the virtual microphone of a test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Runs a program with arguments (no shell); answers its exit status, or -1.
int run_program(const std::vector<std::string>& argv);

class PulseNullSink {
  public:
    // `format` in the daemon's words ("s16le", "float32le", "s32le", ...).
    PulseNullSink(const std::string& format, unsigned rate, unsigned channels);
    PulseNullSink(const PulseNullSink&) = delete;
    PulseNullSink& operator=(const PulseNullSink&) = delete;
    ~PulseNullSink();

    const std::string& sink() const { return name_; }
    std::string monitor() const { return name_ + ".monitor"; }
    // Plays a sound file into the sink and waits until it has played.
    bool play(const std::filesystem::path& file) const;
    // Removes the sink now, as if the device were unplugged.
    void remove();

  private:
    std::string name_;
    std::string module_;
};

// Speech from espeak-ng written to `file` (22,050 Hz mono, 16-bit).
bool speak_to_file(const std::string& text, const std::filesystem::path& file);

// The samples of a 16-bit PCM WAV file as f32 (s / 32767), with its rate and channel count.
struct PcmFile {
    std::vector<float> samples;
    unsigned rate = 0;
    unsigned channels = 0;
};
PcmFile read_pcm16(const std::filesystem::path& file);

// The highest normalised cross-correlation of `signal` against `reference` (signal[lag + i] ~
// reference[i]) over the lags within `search` samples of the one that lines up the onsets of the
// two (their first sample above 0.01); 1.0 means the same wave form.
double best_correlation(const std::vector<float>& signal, const std::vector<float>& reference,
                        std::size_t search = 1600);

}  // namespace testsupport
