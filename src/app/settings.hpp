// The user's settings: one small JSON file, read afresh at every use, changed by read-modify-write under
// one process-wide lock and replaced atomically through a temporary sibling.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace app::settings {

// The application's configuration directory, or none when it cannot be resolved.
using ConfigDir = std::optional<std::filesystem::path>;

// What an unset `runOnStartup` and `startMinimized` stand for: a fresh install runs at login, and a start
// by the login item leaves the main window hidden.
inline constexpr bool kRunOnStartupDefault = true;
inline constexpr bool kStartMinimizedDefault = true;

struct Settings {
    std::string proxyUrl;
    std::string instanceId;
    std::string assistantHotkey;
    std::string dictationHotkey;
    bool telemetryEnabled = false;
    bool cleanupEnabled = false;
    bool toggleMode = false;
    std::optional<bool> runOnStartup;
    std::optional<bool> startMinimized;
    std::string installId;
    std::string telemetryChannel;

    // The effective assistant service URL: the stored override when it is acceptable (wss://, or ws:// to
    // the local machine), otherwise the built-in default. An unacceptable override is logged at every call.
    std::string proxy() const;

    bool operator==(const Settings&) const = default;
};

// The built-in assistant service URL (a deployment setting).
std::string default_proxy_url();

// `velnor::paths::config_dir()`, the directory the application uses.
ConfigDir app_config_dir();

// Held across load, change and save by every writer. Guards nothing else.
std::mutex& write_lock();

std::optional<std::filesystem::path> settings_path(const ConfigDir& dir);

// What `load_stored` found.
struct Stored {
    Settings settings;
    // A file was there that the store refused (unreadable, over the size bound, not UTF-8, unparsable, or
    // no regular file): `settings` holds the defaults, and what the user chose is unknown.
    bool refused = false;
};

// The stored record, or the defaults when the file is missing or refused. A refused file is named in a
// diagnostic line and, once, kept aside as "settings.json.corrupt" (never over an earlier backup), so
// that the next save, which replaces it, loses nothing. Never fails.
Stored load_stored(const ConfigDir& dir);

// load_stored's record.
Settings load(const ConfigDir& dir);

// Writes the whole record. The caller holds write_lock().
velnor::Status save_locked(const ConfigDir& dir, const Settings& settings);

// Loads, applies `change`, saves, all under write_lock(); the result is the save's.
velnor::Status update(const ConfigDir& dir, const std::function<void(Settings&)>& change);

// Stores the assistant service's identifier; the file is rewritten even when the value is unchanged.
void set_instance_id(const ConfigDir& dir, const std::string& id);

// The change `set_telemetry` makes: a fresh install id on enabling without one, none when disabled.
void apply_telemetry_choice(Settings& settings, bool enabled);

// --- the file format, exposed for tests and tools ---

// Pretty text exactly as the file holds it (no final newline).
std::string render(const Settings& settings);

// The record held by `text`, or the reader's description of why it is not a settings document.
velnor::Result<Settings> parse(std::string_view text);

// A random version-4 UUID, lower-case hyphenated.
std::string new_uuid_v4();

}  // namespace app::settings
