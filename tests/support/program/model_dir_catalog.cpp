// Test builds of the program run the generated speech model: its files are taken as they are found in
// VELNOR_MODEL_DIR, whatever their sizes.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "model/store.hpp"

std::optional<model::Catalog> speech_catalog_override() {
    const char* dir = std::getenv("VELNOR_MODEL_DIR");
    if (!dir) return std::nullopt;
    model::Catalog catalog = model::default_catalog();
    for (auto& file : catalog.files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(std::filesystem::path(dir) / file.local_name, ec);
        if (!ec) file.size = size;
    }
    return catalog;
}
