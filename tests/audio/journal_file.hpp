// Reading back a recording journal in the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace testsupport {

// Fields read from a journal's bytes: a 4-byte magic, a 4-byte rate, a 2-byte channel count, then
// 4-byte floats, all in the host's byte order.
struct Journal {
    std::string magic;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;
    std::size_t stray_bytes = 0;  // a sample cut short at the end
};

inline Journal parse_journal(const std::string& bytes) {
    Journal j;
    // Input shorter than the 10-byte header gives a default Journal with an empty magic.
    if (bytes.size() < 10) return j;
    j.magic = bytes.substr(0, 4);
    std::memcpy(&j.rate, bytes.data() + 4, 4);
    std::memcpy(&j.channels, bytes.data() + 8, 2);
    // For 23 bytes, 13 follow the header: that makes 3 samples and 1 stray byte.
    const std::size_t n = (bytes.size() - 10) / 4;
    j.samples.resize(n);
    if (n > 0) std::memcpy(j.samples.data(), bytes.data() + 10, n * 4);
    j.stray_bytes = (bytes.size() - 10) % 4;
    return j;
}

// Writes the same layout that parse_journal reads, so tests can compare whole files.
inline std::string journal_bytes(std::uint32_t rate, std::uint16_t channels,
                                 const std::vector<float>& samples) {
    std::string out = "VLJ1";
    out.append(reinterpret_cast<const char*>(&rate), 4);
    out.append(reinterpret_cast<const char*>(&channels), 2);
    out.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
    return out;
}

}  // namespace testsupport
