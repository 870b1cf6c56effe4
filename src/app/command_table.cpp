// The contract with the pages: every command name, its one argument (if any) and where its body runs.
#include "app/dispatcher.hpp"

namespace app {

namespace {

constexpr CommandDef none(std::string_view name) {
    return {name, ArgKind::None, "", false};
}
constexpr CommandDef text(std::string_view name, std::string_view key) {
    return {name, ArgKind::Text, key, false};
}
constexpr CommandDef flag(std::string_view name, std::string_view key) {
    return {name, ArgKind::Flag, key, false};
}
constexpr CommandDef async(std::string_view name) {
    return {name, ArgKind::None, "", true};
}
constexpr CommandDef async_text(std::string_view name, std::string_view key) {
    return {name, ArgKind::Text, key, true};
}

constexpr std::array<CommandDef, 35> kCommands{{
    none("get_settings"),
    none("get_clips"),
    none("start_dictation"),
    none("stop_dictation"),
    none("cancel_dictation"),
    text("delete_recording", "id"),
    text("play_recording", "id"),
    text("import_file", "path"),
    text("copy_text", "text"),
    // Waits for the main window to go off screen, which the thread delivering calls brings about.
    async_text("insert_text", "text"),
    text("set_hotkey", "combo"),
    text("set_assistant_hotkey", "combo"),
    flag("set_recording_mode", "toggle"),
    flag("set_run_on_startup", "enabled"),
    flag("set_start_minimized", "enabled"),
    flag("set_telemetry", "enabled"),
    flag("set_cleanup", "enabled"),
    text("set_proxy_url", "url"),
    none("model_status"),
    none("retry_model"),
    none("mic_status"),
    none("check_microphone"),
    async("request_microphone"),
    none("check_accessibility"),
    none("request_accessibility"),
    none("check_screen_recording"),
    none("request_screen_recording"),
    text("open_privacy_settings", "pane"),
    none("start_modkey_listener"),
    none("open_settings"),
    none("close_settings"),
    none("close_panel"),
    // The main window's Quit, for desktops that show no status-bar item.
    none("quit_app"),
    none("open_feedback"),
    async("install_update"),
}};

}  // namespace

const std::array<CommandDef, 35>& command_table() {
    return kCommands;
}

const CommandDef* find_command(std::string_view name) {
    for (const CommandDef& def : kCommands) {
        if (def.name == name) return &def;
    }
    return nullptr;
}

}  // namespace app
