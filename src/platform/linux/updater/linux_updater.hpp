// Self-update on Linux: the manifest from the endpoint, a semantic-version comparison, the package
// downloaded beside the executable, its minisign signature checked, then an atomic rename over the
// executable; restart by execv.
#pragma once

#include <memory>

#include "platform/http.hpp"
#include "platform/updater.hpp"

namespace platform {

// Fails when the configuration cannot work (no endpoint, no or malformed public key, version or
// executable path missing).
velnor::Result<std::unique_ptr<Updater>> make_linux_updater(const UpdaterConfig& config,
                                                            http::Options http_options = {});

// An UpdaterSource making a Linux updater from `config` at each call.
UpdaterSource linux_updater_source(UpdaterConfig config);

}  // namespace platform
