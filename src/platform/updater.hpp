// Self-update: look for a newer release, install it in place of the running program, restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace platform {

struct Release {
    std::string version;    // as the manifest gives it
    std::string url;        // the package for this platform
    std::string signature;  // the package's detached signature
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // release manifest URLs, tried in order
    std::string public_key;              // signature public key, Base64 of the two-line key file
    std::string current_version;         // the running version
    std::filesystem::path executable;    // the installed program to replace
    std::vector<std::string> arguments;  // the restart's arguments, the program name first
    std::string product = "velnor";      // the name the signatures' trusted comments give with the version
    std::uint64_t max_package_bytes = std::uint64_t{1} << 30;  // far above any real build
};

class Updater {
  public:
    virtual ~Updater() = default;
    // A release newer than the running version, none, or the error text.
    virtual velnor::Result<std::optional<Release>> check() = 0;
    // Downloads the package, verifies its signature and replaces the installed program with it. On any
    // error the installation is left as it was.
    virtual velnor::Status download_and_install(const Release& release) = 0;
    // Replaces this process with the installed program. Returns only when that fails.
    virtual velnor::Status restart() = 0;
    // Removes what installs of earlier runs left when they were cut short; failures are ignored.
    virtual void remove_leftovers() {}
};

// Makes an updater for the application, or says why there is none.
using UpdaterSource = std::function<velnor::Result<std::unique_ptr<Updater>>()>;

}  // namespace platform
