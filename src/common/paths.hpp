// The application's directories and the full data sync of files stored there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace velnor::paths {

inline constexpr const char* kAppId = "com.velnor.app";

// $XDG_CONFIG_HOME/com.velnor.app, or ~/.config/com.velnor.app; none when neither variable gives an
// absolute directory. Nothing is created.
std::optional<std::filesystem::path> config_dir();

// $XDG_DATA_HOME/com.velnor.app, or ~/.local/share/com.velnor.app; none when unresolvable.
std::optional<std::filesystem::path> local_data_dir();

// $XDG_CACHE_HOME or ~/.cache, joined with the app id; none when unresolvable.
std::optional<std::filesystem::path> cache_dir();

// Flushes the file's data and metadata to the storage device (the platform's full data sync).
Status full_sync(int fd);

// Syncs a directory, so that a rename inside it survives a power loss.
Status sync_dir(const std::filesystem::path& dir);

// Free bytes, for an unprivileged writer, of the file system holding the open file; none when it cannot
// be asked.
std::optional<std::uint64_t> free_bytes(int fd);

// "{strerror}" for an errno value, as the system words it.
std::string system_error_text(int errnum);

}  // namespace velnor::paths
