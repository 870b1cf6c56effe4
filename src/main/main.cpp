// Process entry: the Linux services handed to the composed program and its start-up.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/settings.hpp"
#include "app/startup.hpp"
#include "app/update.hpp"
#include "common/paths.hpp"
#include "deployment.hpp"
#include "main/deployment_override.hpp"
#include "main/program.hpp"
#include "model/store.hpp"
#include "platform/linux/audio_device/pulse_host.hpp"
#include "platform/linux/clipboard/x11_clipboard.hpp"
#include "platform/linux/front_window/x11_front_application.hpp"
#include "platform/linux/global_shortcuts/x11_global_shortcuts.hpp"
#include "platform/linux/keyboard_tap/x11_keyboard_tap.hpp"
#include "platform/linux/keystrokes/xtest_keystrokes.hpp"
#include "platform/linux/login_item/xdg_autostart.hpp"
#include "platform/linux/permissions/linux_permissions.hpp"
#include "platform/linux/shell/gtk_shell.hpp"
#include "platform/linux/shell/rendering.hpp"
#include "platform/linux/single_instance/unix_socket_guard.hpp"
#include "platform/linux/tray/indicator_tray.hpp"
#include "platform/linux/updater/linux_updater.hpp"
#include "platform/linux/url_opener/xdg_url_opener.hpp"

namespace velnor_assets {
// Supplies the asset table that main hands to the shell services as services.assets.
platform::AssetTable app();
}

// Roots the assistant's TLS trusts besides the compiled-in list: none but in test builds.
std::string assistant_extra_roots();

namespace {

// The installed program, for the login item and the update's replacement.
std::filesystem::path executable_path(const std::vector<std::string>& args) {
    // Prefers the kernel's link to the running binary. The error_code overloads keep both lookups
    // from throwing, and with no arguments at all the name velnor is used in place of argv[0].
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self;
    return std::filesystem::absolute(args.empty() ? std::string("velnor") : args.front(), ec);
}

velnor::program::Platform linux_platform(const std::vector<std::string>& args,
                                         const DeploymentOverride& hosts) {
    // An override replaces the compiled endpoint list with its single endpoint, and the public key
    // likewise, so test builds check updates against their own server.
    const auto executable = executable_path(args);
    platform::UpdaterConfig update = app::update::compiled_config(executable, args);
    if (hosts.update_endpoint) update.endpoints = {*hosts.update_endpoint};
    if (hosts.update_public_key) update.public_key = *hosts.update_public_key;
    velnor::program::Platform p;
    p.audio_host = [] { return platform::pulse::make_pulse_host(); };
    p.login_item = std::make_shared<platform::XdgAutostart>(
        app::kAppId, app::kProductName, executable, std::vector<std::string>{app::kStartMinimizedArg});
    p.url_opener = std::make_shared<platform::XdgUrlOpener>();
    p.permissions = std::make_shared<platform::LinuxPermissions>();
    // Read before update is moved into the updater source on the next line. front() needs the
    // endpoint list to hold at least one entry.
    p.update_service = !app::update::is_placeholder_endpoint(update.endpoints.front());
    p.updater = platform::linux_updater_source(std::move(update));
    p.clipboard = platform::make_x11_clipboard();
    // What the program types, its own listener must not take for the user's keys.
    auto own_keys = std::make_shared<platform::x11::SyntheticKeys>();
    // The same SyntheticKeys object goes to both the keystroke sender and the keyboard tap
    // factory, which is how the two sides share what was typed.
    p.keystrokes = platform::x11_keystrokes({.own_keys = own_keys});
    p.keyboard_tap = platform::x11_keyboard_tap_factory(own_keys);
    p.front_application = platform::x11_front_application_name;
    p.open_shortcuts = platform::open_x11_shortcut_service;
    p.assistant_extra_roots = assistant_extra_roots();
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before the argument vector, the services or any shell exist.
    platform::gtk::choose_rendering();
    const std::vector<std::string> args(argv, argv + argc);
    const auto data_dir = velnor::paths::local_data_dir();

    app::Services services;
    services.claim_instance =
        [](const platform::SecondLaunch& self,
           platform::SecondLaunchHandler handler) -> velnor::Result<platform::InstanceClaim> {
        const auto socket = platform::unix_guard::default_socket_path(app::kAppId);
        if (!socket) return platform::InstanceClaim{};  // nowhere to meet: run on our own
        return platform::unix_guard::claim(*socket, self, std::move(handler));
    };
    services.make_shell = [](platform::ShellOptions options) {
        return platform::gtk::make_shell(std::move(options));
    };
    services.assets = velnor_assets::app();
    // Without a local data directory, the web view directory stays unset and the tray factory
    // below returns null, so the program runs without a tray.
    if (data_dir) services.website_data_dir = *data_dir / "webview";
    // For looking into the pages: their console messages on standard output.
    services.page_console = std::getenv("VELNOR_PAGE_CONSOLE") != nullptr;
    services.make_tray = [data_dir]() -> std::unique_ptr<platform::TrayService> {
        if (!data_dir) return nullptr;
        return platform::indicator::make_tray(app::kAppId, *data_dir / "tray");
    };
    // Only speech_catalog is moved out. linux_platform still reads hosts afterwards for its update
    // endpoint and key, and those stay intact.
    DeploymentOverride hosts = deployment_override();
    services.speech_catalog = std::move(hosts.speech_catalog);
    services.cleanup_bundle_url = hosts.cleanup_bundle_url;
    // compose fills services with closures over the composed program before app::run takes the
    // services. The config and data directories go in as Dirs.
    velnor::program::compose(services, linux_platform(args, hosts),
                             {app::settings::app_config_dir(), data_dir});
    return app::run(args, std::move(services));
}
