// Process entry: the Linux services and the subsystems built so far, handed to the start-up.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core_commands.hpp"
#include "app/settings.hpp"
#include "app/startup.hpp"
#include "app/telemetry.hpp"
#include "app/windows.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "dictation/hotkey.hpp"
#include "platform/linux/global_shortcuts/x11_global_shortcuts.hpp"
#include "platform/linux/shell/gtk_shell.hpp"
#include "platform/linux/single_instance/unix_socket_guard.hpp"
#include "platform/linux/tray/indicator_tray.hpp"

namespace velnor_assets {
platform::AssetTable app();
}

namespace {

// Commands whose bodies exist in this build.
platform::InvokeHandler make_commands(platform::Shell& shell, const app::settings::ConfigDir& config_dir) {
    auto dispatcher = std::make_shared<app::Dispatcher>();
    auto report = [](const velnor::Status& added) {
        if (!added) velnor::log("app", "command not registered: " + added.error());
    };
    report(app::register_window_commands(*dispatcher, shell));
    report(dispatcher->add(
        "get_settings", app::Dispatcher::NoArgBody([config_dir] { return app::get_settings(config_dir); })));
    report(dispatcher->add("set_start_minimized", app::Dispatcher::FlagBody([config_dir](bool enabled) {
                               return app::set_start_minimized(config_dir, enabled);
                           })));
    report(dispatcher->add("set_proxy_url", app::Dispatcher::TextBody([config_dir](const std::string& url) {
                               return app::set_proxy_url(config_dir, url);
                           })));
    return app::invoke_handler(std::move(dispatcher));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const auto data_dir = velnor::paths::local_data_dir();
    const auto config_dir = app::settings::app_config_dir();
    auto telemetry = std::make_shared<app::telemetry::Telemetry>(config_dir);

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
    if (data_dir) services.website_data_dir = *data_dir / "webview";
    // For looking into the pages: their console messages on standard output.
    services.page_console = std::getenv("VELNOR_PAGE_CONSOLE") != nullptr;
    services.make_tray = [data_dir]() -> std::unique_ptr<platform::TrayService> {
        if (!data_dir) return nullptr;
        return platform::indicator::make_tray(app::kAppId, *data_dir / "tray");
    };
    services.load_settings = [config_dir] { return app::startup_settings(app::settings::load(config_dir)); };
    services.make_invoke_handler = [config_dir](platform::Shell& shell,
                                                const std::shared_ptr<app::AppState>&) {
        return make_commands(shell, config_dir);
    };
    services.send_launch_event = [telemetry] { telemetry->event("launch"); };

    // Shortcut presses reach nothing yet: the dictation flow is not part of this build.
    auto opened =
        platform::open_x11_global_shortcuts([](const platform::HotkeyCombo&, platform::ShortcutState) {});
    if (opened) {
        std::shared_ptr<platform::GlobalShortcuts> shortcuts = std::move(*opened);
        services.register_dictation_hotkey = [shortcuts](platform::Shell&, app::AppState& state,
                                                         const std::string& combo) {
            app::register_dictation_combo(*shortcuts, state, dictation::parse_hotkey(combo));
        };
    } else {
        velnor::log("hotkey", "no global shortcuts: " + opened.error());
    }
    return app::run(args, std::move(services));
}
