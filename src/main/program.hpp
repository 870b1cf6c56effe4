// The program composed: the application state's subsystems bound to the platform services, the
// start-up's hooks, and the bodies of every page command.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/dispatcher.hpp"
#include "app/settings.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "common/result.hpp"
#include "platform/audio_device.hpp"
#include "platform/clipboard.hpp"
#include "platform/escape_grab.hpp"
#include "platform/front_window.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/keyboard_tap.hpp"
#include "platform/keystrokes.hpp"
#include "platform/login_item.hpp"
#include "platform/permissions.hpp"
#include "platform/shell.hpp"
#include "platform/updater.hpp"
#include "platform/url_opener.hpp"

namespace velnor::program {

// The platform services the program runs on: the Linux ones in the application, doubles in tests.
struct Platform {
    // Called once for capture and once for playback.
    std::function<std::unique_ptr<platform::AudioHost>()> audio_host;
    std::shared_ptr<platform::LoginItem> login_item;
    std::shared_ptr<platform::UrlOpener> url_opener;
    std::shared_ptr<platform::Permissions> permissions;
    platform::UpdaterSource updater;
    // Whether the build names a release service at all; without one no check is started.
    bool update_service = true;
    std::shared_ptr<platform::Clipboard> clipboard;
    platform::KeystrokeOpener keystrokes;
    platform::KeyboardTapFactory keyboard_tap;
    platform::FrontApplicationQuery front_application;
    // Root certificates the assistant's TLS trusts besides the compiled-in list (test builds only).
    std::string assistant_extra_roots;
    // Opened before the shell; on failure the program runs without global shortcuts, and Escape stays
    // with the focused program.
    std::function<velnor::Result<platform::ShortcutService>(platform::ShortcutHandler,
                                                            platform::EscapeHandler)>
        open_shortcuts;
};

struct Dirs {
    app::settings::ConfigDir config;
    std::optional<std::filesystem::path> data;
};

// Fills the start-up's audio, dispatcher and setup hooks of `services`; the shell's own hooks are left
// as given. The dispatcher answers all page commands.
void compose(app::Services& services, Platform platform, Dirs dirs);

}  // namespace velnor::program
