// Process life cycle: single-instance hand-over, shell assembly, the application state, the
// setup step and the run loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "common/result.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"

namespace app {

inline constexpr const char* kProductName = "velnor";
inline constexpr const char* kAppId = "com.velnor.app";
inline constexpr const char* kStartMinimizedArg = "--start-minimized";

// The settings the start-up decides on; unset flags are the ones never chosen.
struct StartupSettings {
    std::optional<bool> run_on_startup;
    std::optional<bool> start_minimized;
    bool toggle_mode = false;
    std::string dictation_hotkey;
    std::string assistant_hotkey;
    bool cleanup_enabled = false;
    // The settings file was there but refused: the flags above are defaults, not the user's choices.
    bool refused = false;
};

// Login item: registered, enable, disable; each may fail with a text.
struct LoginItem {
    std::function<velnor::Result<bool>()> is_enabled;
    std::function<velnor::Status()> enable;
    std::function<velnor::Status()> disable;
};

// Everything the start-up needs from the platform and from the other subsystems. Unset hooks
// are steps whose subsystem is not part of this build.
struct Services {
    platform::ClaimInstance claim_instance;
    // The capture engine's audio system; called once, before the shell is built.
    std::function<std::unique_ptr<platform::AudioHost>()> make_audio_host;
    // The speech model's files; the published model's when unset.
    std::optional<model::Catalog> speech_catalog;
    // Where the cleanup bundle comes from; the maker's host when unset.
    std::optional<std::string> cleanup_bundle_url;
    std::function<velnor::Result<std::unique_ptr<platform::Shell>>(platform::ShellOptions)> make_shell;
    std::function<std::unique_ptr<platform::TrayService>()> make_tray;
    platform::AssetTable assets;
    std::filesystem::path website_data_dir;
    bool page_console = false;
    // Where a web link clicked in a page opens (ShellOptions::open_link).
    std::function<void(const std::string&)> open_link;

    std::function<StartupSettings()> load_settings;
    std::optional<LoginItem> login_item;

    // Called once the shell exists, before the windows are built: the command dispatcher.
    std::function<platform::InvokeHandler(platform::Shell&, const std::shared_ptr<AppState>&)>
        make_invoke_handler;

    // Setup steps of other subsystems, in the order they run.
    std::function<void(platform::Shell&, AppState&)> load_clips;
    std::function<void(platform::Shell&, AppState&)> recover_partial;
    // Registers a dictation combo other than the modifier-only trigger (text as stored).
    std::function<void(platform::Shell&, AppState&, const std::string& combo)> register_dictation_hotkey;
    std::function<void(platform::Shell&, AppState&)> start_modkey_listener_if_trusted;
    // Registers the assistant combo (text as stored); called only with the assistant switch on.
    std::function<void(platform::Shell&, AppState&, const std::string& combo)> register_assistant_hotkey;
    std::function<void(platform::Shell&, AppState&)> start_update_check;
    std::function<void()> send_launch_event;
    std::function<void(platform::Shell&, AppState&)> start_model_load;
    // What a cleanup-bundle download cut short by the end of an earlier run left; also with cleanup off.
    std::function<void(platform::Shell&, AppState&)> remove_cleanup_leftovers;
    std::function<void(platform::Shell&, AppState&)> start_cleanup_load;
};

// What the start-up reads of the stored settings.
StartupSettings startup_settings(const settings::Stored& stored);

// The dispatcher as the shell's invoke handler.
platform::InvokeHandler invoke_handler(std::shared_ptr<Dispatcher> dispatcher);

// Option + Space: the dictation shortcut when the stored one does not parse.
inline constexpr platform::HotkeyCombo kFallbackDictationCombo{platform::HotkeyCombo::alt,
                                                               platform::HotkeyCombo::space};

// Registers the dictation shortcut: `parsed` (Option + Space when the text did not parse). Stored in
// the state on success; otherwise the warning line and no shortcut.
void register_dictation_combo(platform::GlobalShortcuts& shortcuts, AppState& state,
                              std::optional<platform::HotkeyCombo> parsed);

// The dictation trigger text as the setup step reads it: the stored text unless it is blank.
std::string effective_dictation_combo(const std::string& stored);
// The assistant combo text: the stored text unless it is empty, as the settings view shows it.
std::string effective_assistant_combo(const std::string& stored);

// Registers the stored assistant shortcut at start (`parsed` is none when the text did not parse). Stored
// in the state on success; a combo that cannot serve (unparsable, the dictation combo, refused by the
// service) writes a warning line and leaves none.
void register_assistant_combo(platform::GlobalShortcuts& shortcuts, AppState& state, const std::string& text,
                              std::optional<platform::HotkeyCombo> parsed);
// startMinimized not false and some argument exactly "--start-minimized".
bool starts_hidden(const StartupSettings& settings, const std::vector<std::string>& args);

// The setup step, on the main thread once the table windows exist.
void setup(platform::Shell& shell, const std::shared_ptr<AppState>& state, Services& services,
           const std::vector<std::string>& args, platform::TrayService* tray);

// Runs the application. Returns 0 only when the launch was handed to a running instance;
// otherwise the process ends when the shell's loop does, with its exit code.
int run(const std::vector<std::string>& args, Services services);

}  // namespace app
