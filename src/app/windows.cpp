#include "app/windows.hpp"

#include "deployment.hpp"

namespace app {

namespace {

// What hud, panel and settings share.
platform::WindowConfig table_window(std::string_view label, const char* page, const char* title, int width,
                                    int height) {
    platform::WindowConfig c;
    c.label = std::string(label);
    c.page = page;
    c.title = title;
    c.size = {width, height};
    c.decorations = false;
    c.transparent = true;
    c.focusable = true;
    c.visible = false;
    c.file_drop = true;
    // Their pages would share the web process with the main window's and hold up its first
    // paint; they load right after it.
    c.page_after = std::string(kMainWindow);
    return c;
}

}  // namespace

platform::WindowConfig main_window_config(bool visible) {
    platform::WindowConfig c;
    c.label = std::string(kMainWindow);
    c.page = "index.html";
    c.title = "velnor";
    c.size = {940, 620};
    c.min_size = platform::LogicalSize{720, 480};
    c.background = platform::Rgba{22, 21, 26, 255};
    c.visible = visible;
    return c;
}

std::vector<platform::WindowConfig> window_table() {
    auto hud = table_window(kHudWindow, "hud.html", "velnor HUD", 660, 220);
    hud.resizable = false;
    hud.focus_on_create = false;
    hud.always_on_top = true;
    // Shown over the user's application, which keeps the keyboard for the text to come.
    hud.overlay = true;

    auto panel = table_window(kPanelWindow, "panel.html", "velnor \u2014 Ask AI", 480, 580);
    panel.min_size = platform::LogicalSize{360, 320};
    panel.resizable = true;
    panel.focus_on_create = true;
    panel.always_on_top = true;
    // Only the assistant shows the panel: with it switched off the page would only take memory.
    panel.page_when_shown = !velnor::deployment::kAssistantEnabled;

    auto settings = table_window(kSettingsWindow, "settings.html", "velnor \u2014 Settings", 480, 420);
    settings.resizable = false;
    settings.focus_on_create = true;
    settings.always_on_top = false;
    // Opened now and then; its page costs the web process memory for the whole session.
    settings.page_when_shown = true;

    return {hud, panel, settings};
}

void show_main(platform::Shell& shell) {
    shell.show(kMainWindow);
    shell.unminimize(kMainWindow);
    shell.focus(kMainWindow);
}

void open_settings(platform::Shell& shell) {
    shell.center(kSettingsWindow);
    shell.show(kSettingsWindow);
    shell.focus(kSettingsWindow);
}

void close_settings(platform::Shell& shell) {
    shell.hide(kSettingsWindow);
}

void close_panel(platform::Shell& shell) {
    shell.hide(kPanelWindow);
}

void keep_main_on_close(platform::Shell& shell, std::shared_ptr<const TrayPresence> tray) {
    shell.on_close_requested(kMainWindow, [&shell, tray = std::move(tray)] {
        if (tray && tray->shown) {
            shell.hide(kMainWindow);
        } else {
            shell.minimize(kMainWindow, nullptr);
        }
        return true;
    });
}

void tray_shown_changed(platform::Shell& shell, TrayPresence& tray, bool shown) {
    tray.shown = shown;
    if (!shown) shell.show_minimized(kMainWindow);
}

velnor::Status register_window_commands(Dispatcher& dispatcher, platform::Shell& shell) {
    const std::pair<std::string_view, void (*)(platform::Shell&)> commands[] = {
        {"open_settings", open_settings},
        {"close_settings", close_settings},
        {"close_panel", close_panel},
        {"quit_app", [](platform::Shell& s) { s.exit(0); }}};
    for (const auto& [name, command] : commands) {
        auto added = dispatcher.add(name, Dispatcher::NoArgBody([&shell, command = command] {
                                        command(shell);
                                        return nothing();
                                    }));
        if (!added) return added;
    }
    return {};
}

}  // namespace app
