// What a build of the program takes from elsewhere than the hosts and model fixed at build time: nothing
// in the published program; in test builds, the tests' own servers and generated model.
#pragma once

#include <optional>
#include <string>

#include "model/store.hpp"

struct DeploymentOverride {
    std::optional<model::Catalog> speech_catalog;
    std::optional<std::string> cleanup_bundle_url;
    std::optional<std::string> update_endpoint;
    std::optional<std::string> update_public_key;
};

DeploymentOverride deployment_override();
