// The program runs the published speech model and downloads from the hosts fixed at build time.
#include "main/deployment_override.hpp"

DeploymentOverride deployment_override() {
    return {};
}
