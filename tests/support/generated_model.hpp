// The generated speech model of the speech fixture: its directory and the catalog that makes the
// engine's presence check take its files.
#pragma once

#include <filesystem>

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

}  // namespace testsupport
