// Audio files made by the system's own tools (espeak-ng, sox, ffmpeg) inside a test's temporary directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace importtest {

namespace fs = std::filesystem;

using testsupport::read_bytes;
using testsupport::TempDir;

// Runs a command line built from test-controlled names only; throws when it fails.
inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

inline std::string quoted(const fs::path& p) {
    return std::string("'").append(p.string()).append("'");
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// The ffmpeg command line's own decode of a file, as interleaved f32 in the file's layout.
inline std::vector<float> cli_decode(const fs::path& file, const fs::path& scratch) {
    const fs::path out = scratch / (file.filename().string() + ".f32");
    run("ffmpeg -nostdin -v error -y -i " + quoted(file) + " -f f32le " + quoted(out));
    const std::string bytes = read_bytes(out);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// Spoken English from espeak-ng (22,050 Hz mono 16-bit WAV).
inline void speak(const std::string& text, const fs::path& wav) {
    run("espeak-ng -w " + quoted(wav) + " '" + text + "'");
}

// A little-endian WAV file of any PCM layout, for exact conversion checks.
inline std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                             std::uint16_t bits, const std::string& data) {
    auto u16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    };
    auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
    };
    const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
    std::string fmt = u16(format) + u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits);
    std::string out = "RIFF" + u32(static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data.size())) + "WAVE";
    out += "fmt " + u32(static_cast<std::uint32_t>(fmt.size())) + fmt;
    out += "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
    return out;
}

// Files that must never end the program, and what importing each gives: its error, or (`error`
// empty) the clip of the audio before the damage, `dur` long.
struct HostileFile {
    std::string name;
    std::string error;  // the start of the error text
    std::string dur;
};

inline std::vector<HostileFile> make_hostile_files(const fs::path& dir) {
    auto put = [&](const std::string& name, const std::string& bytes) { write_bytes(dir / name, bytes); };
    // 2 MB at 1 Hz would be 16 x 10^9 samples at 16 kHz.
    put("one-hz.wav", wav_bytes(1, 1, 1, 16, std::string(2'000'000, '\x11')));
    put("hundred-hz.wav", wav_bytes(1, 2, 100, 16, std::string(4000, '\x11')));
    put("all-ones-hz.wav", wav_bytes(1, 1, 4294967295u, 16, std::string(4000, '\x11')));
    put("no-channels.wav", wav_bytes(1, 0, 16000, 16, std::string(4000, '\x11')));
    put("notes.mp3", "These are my notes, not audio at all.\n");
    put("empty.m4a", "");
    // A data chunk of 4 GiB that holds three bytes: not one whole frame.
    std::string hours = wav_bytes(1, 2, 48000, 16, "abc");
    hours.replace(hours.size() - 7, 4, std::string("\xf0\xff\xff\xff", 4));
    put("hours.wav", hours);

    const fs::path tone = dir / "tone.wav";
    run("sox -q -n -r 44100 -c 2 " + quoted(tone) + " synth 5 sine 300 vol 0.5");
    run("ffmpeg -nostdin -v error -y -i " + quoted(tone) + " -c:a libmp3lame " + quoted(dir / "tone.mp3"));
    run("ffmpeg -nostdin -v error -y -i " + quoted(tone) + " -c:a aac " + quoted(dir / "tone.m4a"));
    run("ffmpeg -nostdin -v error -y -i " + quoted(tone) + " -c:a aac -movflags +faststart " +
        quoted(dir / "front.m4a"));
    const std::string mp3 = read_bytes(dir / "tone.mp3");
    const std::string m4a = read_bytes(dir / "tone.m4a");
    const std::string front = read_bytes(dir / "front.m4a");
    put("cut-header.mp3", mp3.substr(0, 300));
    put("cut-half.mp3", mp3.substr(0, mp3.size() / 2));
    put("cut-before-index.m4a", m4a.substr(0, m4a.size() / 2));  // the sample index comes last
    put("cut-after-index.m4a", front.substr(0, 2000));
    put("cut-half.m4a", front.substr(0, front.size() / 2));
    // The MP3's length frame claims 16.7 million frames (121 hours) in a few hundred bytes.
    std::string claim = mp3;
    auto tag = claim.find("Info");
    if (tag == std::string::npos) tag = claim.find("Xing");
    if (tag == std::string::npos) throw std::runtime_error("no length frame in the MP3");
    claim.replace(tag + 8, 4, std::string("\x00\xff\xff\xff", 4));
    put("hours.mp3", claim.substr(0, tag + 700));

    return {
        {"one-hz.wav", "unsupported sample rate: 1 Hz", ""},
        {"hundred-hz.wav", "unsupported sample rate: 100 Hz", ""},
        {"all-ones-hz.wav", "unrecognized audio format: ", ""},
        {"no-channels.wav", "unsupported channel count: 0", ""},
        {"notes.mp3", "unrecognized audio format: ", ""},
        {"empty.m4a", "unrecognized audio format: ", ""},
        {"hours.wav", "no audio could be decoded from the file", ""},
        {"cut-header.mp3", "unrecognized audio format: ", ""},
        {"cut-before-index.m4a", "unrecognized audio format: ", ""},
        {"cut-after-index.m4a", "no audio could be decoded from the file", ""},
        {"cut-half.mp3", "", "0:02"},
        {"cut-half.m4a", "", "0:02"},
        {"hours.mp3", "", "0:00"},
    };
}

}  // namespace importtest
