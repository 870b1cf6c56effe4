// Reading the raw arrays the speech fixture writes.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tdt_test {

// Names are taken relative to the speech subdirectory of the fixture directory set at build time.
inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(VELNOR_FIXTURE_DIR) / "speech" / name;
}

template <class T>
std::vector<T> read_raw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops trailing bytes too few to make a whole T, and a file that cannot be
    // opened reads as no bytes and gives an empty vector.
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

}  // namespace tdt_test
