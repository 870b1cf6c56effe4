// Test builds of the program run the generated speech model: its files are taken as they are found in
// VELNOR_MODEL_DIR, whatever their sizes. VELNOR_TEST_* variables point the downloads at the tests' own
// servers: the model's two sources (files of the sizes found in VELNOR_TEST_MODEL_SIZES), the cleanup
// bundle, the release manifest and its signing key.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "main/deployment_override.hpp"

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<model::Catalog> speech_catalog() {
    const auto sizes = variable("VELNOR_TEST_MODEL_SIZES");
    const auto dir = sizes ? sizes : variable("VELNOR_MODEL_DIR");
    if (!dir) return std::nullopt;
    model::Catalog catalog = model::default_catalog();
    for (auto& file : catalog.files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(std::filesystem::path(*dir) / file.local_name, ec);
        if (!ec) file.size = size;
    }
    if (auto base = variable("VELNOR_TEST_MODEL_BASE_URL")) catalog.maker_base = *base;
    if (auto base = variable("VELNOR_TEST_MODEL_HUB_URL")) catalog.hub_base = *base;
    return catalog;
}

}  // namespace

DeploymentOverride deployment_override() {
    return {speech_catalog(), variable("VELNOR_TEST_CLEANUP_BUNDLE_URL"),
            variable("VELNOR_TEST_UPDATE_ENDPOINT"), variable("VELNOR_TEST_UPDATE_PUBKEY")};
}
