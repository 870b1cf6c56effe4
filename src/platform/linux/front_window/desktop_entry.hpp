#pragma once
// Application names from XDG desktop entries.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The directories holding desktop entries, most important first: $XDG_DATA_HOME (or ~/.local/share)
// and then each of $XDG_DATA_DIRS (or /usr/local/share:/usr/share), each with "applications" appended.
std::vector<std::filesystem::path> application_dirs();

// The locale for localized names: LC_ALL, LC_MESSAGES or LANG, whichever is set first ("" when none).
std::string messages_locale();

// The localized Name of the first entry that belongs to a window of this WM_CLASS: its StartupWMClass
// equals the class or the instance, or its file name (without ".desktop", and without a reverse-domain
// prefix) does; compared without regard to ASCII case.
std::optional<std::string> application_name(const std::string& wm_instance, const std::string& wm_class,
                                            const std::vector<std::filesystem::path>& dirs,
                                            const std::string& locale);

}  // namespace platform
