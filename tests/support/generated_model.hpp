// The generated speech model of the speech fixture: its directory and the catalog that makes the
// engine's presence check take its files; and the fixture's speech.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "model/store.hpp"

namespace testsupport {

inline std::filesystem::path generated_model_dir() {
    return std::filesystem::path(VELNOR_FIXTURE_DIR) / "speech" / "model";
}

inline model::Catalog generated_model_catalog() {
    model::Catalog catalog;
    for (const char* name : {"vocab.txt", "decoder_joint-model.onnx", "encoder-model.onnx"}) {
        catalog.files.push_back({name, name, std::filesystem::file_size(generated_model_dir() / name)});
    }
    return catalog;
}

// The fixture's speech, 16 kHz mono.
inline std::vector<float> fixture_speech() {
    std::ifstream in(std::filesystem::path(VELNOR_FIXTURE_DIR) / "speech" / "speech.f32", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// `samples` samples of the speech again and again, a second of silence after each.
inline std::vector<float> repeated_speech(std::size_t samples) {
    const std::vector<float> speech = fixture_speech();
    std::vector<float> out;
    if (speech.empty()) return out;
    out.reserve(samples + speech.size() + 16'000);
    while (out.size() < samples) {
        out.insert(out.end(), speech.begin(), speech.end());
        out.insert(out.end(), 16'000, 0.0f);
    }
    out.resize(samples);
    return out;
}

}  // namespace testsupport
