// The command bodies of the application core (settings, permissions, feedback, update) and their
// registration with the dispatcher.
#pragma once

#include <functional>
#include <string>

#include "app/dispatcher.hpp"
#include "app/settings.hpp"
#include "app/telemetry.hpp"
#include "platform/login_item.hpp"
#include "platform/permissions.hpp"
#include "platform/updater.hpp"
#include "platform/url_opener.hpp"

namespace app {

using DictationTrigger = std::function<std::string(const std::string& stored)>;

// What the core commands reach. Everything referenced must outlive the dispatcher.
struct CoreServices {
    settings::ConfigDir config_dir;
    platform::LoginItem& login_item;
    platform::UrlOpener& url_opener;
    platform::Permissions& permissions;
    platform::UpdaterSource updater;
    const telemetry::Telemetry& telemetry;
    // The dictation trigger as the pages are to show it, given the stored text: the one that serves.
    // Unset: the stored text, or "Right ⌘" when it is blank.
    DictationTrigger dictation_trigger = {};
};

// The settings as the pages see them, defaults filled in.
velnor::Json settings_view(const settings::Settings& settings,
                           const DictationTrigger& dictation_trigger = {});

CommandResult get_settings(const settings::ConfigDir& dir, const DictationTrigger& dictation_trigger = {});
CommandResult set_start_minimized(const settings::ConfigDir& dir, bool enabled);
CommandResult set_proxy_url(const settings::ConfigDir& dir, const std::string& url);
CommandResult set_telemetry(const settings::ConfigDir& dir, bool enabled,
                            const telemetry::Telemetry& telemetry);
CommandResult set_run_on_startup(const settings::ConfigDir& dir, bool enabled,
                                 platform::LoginItem& login_item);

// "mailto:" link to the maker's feedback address with the version in the subject.
std::string feedback_mail_link();
CommandResult open_feedback(const telemetry::Telemetry& telemetry, platform::UrlOpener& opener);

// Registers every command above plus the permission commands and `install_update`.
velnor::Status register_core_commands(Dispatcher& dispatcher, const CoreServices& services);

}  // namespace app
