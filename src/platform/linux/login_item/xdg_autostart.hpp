// The login item of the Linux desktop: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<app id>.desktop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/login_item.hpp"

namespace platform {

class XdgAutostart final : public LoginItem {
  public:
    // `arguments` are given to `executable` when the session starts it.
    XdgAutostart(std::string app_id, std::string app_name, std::filesystem::path executable,
                 std::vector<std::string> arguments);

    velnor::Result<bool> is_enabled() override;
    velnor::Status enable() override;
    velnor::Status disable() override;

    // The entry's path; none when neither XDG_CONFIG_HOME nor HOME gives a directory.
    std::optional<std::filesystem::path> entry_path() const;
    // The entry's text.
    std::string entry() const;

  private:
    std::string app_id_;
    std::string app_name_;
    std::filesystem::path executable_;
    std::vector<std::string> arguments_;
};

// One argument of a desktop entry's Exec key, quoted and escaped as the entry format requires.
std::string exec_argument(const std::string& argument);

}  // namespace platform
