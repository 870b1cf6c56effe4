// The background update check and the install command, over the self-update service.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "common/events.hpp"
#include "platform/updater.hpp"

namespace app::update {

inline constexpr std::chrono::seconds kRecheckInterval{21600};

// The updater settings fixed when the program is built (endpoint, public key, version), for the
// installed program at `executable`, restarted with `arguments`.
platform::UpdaterConfig compiled_config(std::filesystem::path executable, std::vector<std::string> arguments);

// Whether `url` names a host under the reserved ".invalid" domain: a build without a release service,
// for which no background check is started.
bool is_placeholder_endpoint(std::string_view url);

// One check: the newer version's text, or none (failures are logged with "[update] ").
std::optional<std::string> check_once(const platform::UpdaterSource& source);

using Sleeper = std::function<void(std::chrono::seconds)>;

// Checks until a newer version turns up, sleeping kRecheckInterval between checks; then announces it
// to `main` with "update-available" and one "[update] available: " line, and returns.
void run_check_loop(const platform::UpdaterSource& source, velnor::EventSink& events, const Sleeper& sleep);

// run_check_loop on a thread of its own, with a real sleep; returns at once. `events` must outlive it.
void check_for_update(platform::UpdaterSource source, velnor::EventSink& events);

// The `install_update` command: check, download, verify, install, restart. Returns only on failure
// (or when the restart comes back), with the failing step's text or "No update available.".
CommandResult install_update(const platform::UpdaterSource& source);

}  // namespace app::update
