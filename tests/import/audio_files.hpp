// Audio files made by the system's own tools (espeak-ng, sox, ffmpeg) inside a test's temporary directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/support/temp_dir.hpp"

namespace importtest {

namespace fs = std::filesystem;

using testsupport::TempDir;

// Runs a command line built from test-controlled names only; throws when it fails.
inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

inline std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

}  // namespace importtest
