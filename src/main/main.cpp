// Process entry: the Linux services handed to the start-up.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "common/paths.hpp"
#include "platform/linux/shell/gtk_shell.hpp"
#include "platform/linux/single_instance/unix_socket_guard.hpp"
#include "platform/linux/tray/indicator_tray.hpp"

namespace velnor_assets {
platform::AssetTable app();
}

int main(int argc, char** argv) {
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
    if (data_dir) services.website_data_dir = *data_dir / "webview";
    // For looking into the pages: their console messages on standard output.
    services.page_console = std::getenv("VELNOR_PAGE_CONSOLE") != nullptr;
    services.make_tray = [data_dir]() -> std::unique_ptr<platform::TrayService> {
        if (!data_dir) return nullptr;
        return platform::indicator::make_tray(app::kAppId, *data_dir / "tray");
    };
    return app::run(args, std::move(services));
}
