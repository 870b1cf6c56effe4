/*
 * Starts the application and wires its services into the shell. run claims the single instance,
 * builds the state and the shell configuration on a thread with an 8 MiB stack, checking that
 * every page is embedded. It then creates the shell and its table windows, calls setup, and runs
 * the shell. setup syncs the login item with the stored choice, creates and centres the main
 * window, attaches the tray, registers the dictation and assistant hotkeys and starts the optional
 * background tasks. Each fatal step logs a line and ends the process with code 101 without
 * unwinding.
 */
#include "app/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "app/drop.hpp"
#include "app/tray.hpp"
#include "app/windows.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "deployment.hpp"

namespace app {

namespace {

// 8 MiB, the stack size asked for the configuration thread.
constexpr std::size_t kConfigStackBytes = 8u * 1024 * 1024;

std::string trimmed(const std::string& text) {
    return std::string(velnor::text::trim(text));
}

// Flushes every C stream first, because _Exit skips atexit handlers and destructors.
[[noreturn]] void stop(const std::string& message) {
    velnor::log_line(message);
    std::fflush(nullptr);
    std::_Exit(101);
}

// The compiled-in shell configuration: options and the window table.
struct ShellConfig {
    platform::ShellOptions options;
    std::vector<platform::WindowConfig> table;
};

// Every page a window shows must be embedded; a build missing one is broken.
velnor::Result<ShellConfig> build_config(const Services& services) {
    ShellConfig config;
    config.options.app_id = kAppId;
    config.options.version = velnor::deployment::kVersion;
    config.options.assets = services.assets;
    config.options.website_data_dir = services.website_data_dir;
    config.options.page_console = services.page_console;
    config.options.open_link = services.open_link;
    config.options.window_icons = window_icons();
    config.table = window_table();
    // The main window's page is checked along with each table window's page, so two table windows
    // mean three pages, each looked up among the embedded assets by exact path.
    std::vector<std::string> pages{main_window_config(false).page};
    for (const auto& w : config.table) pages.push_back(w.page);
    for (const auto& page : pages) {
        bool found = false;
        for (const auto& asset : services.assets) found = found || asset.path == page;
        // The first missing page fails the whole build.
        if (!found) return velnor::Result<ShellConfig>::err("page " + page + " is not embedded");
    }
    return config;
}

struct ConfigJob {
    const Services* services;
    std::optional<velnor::Result<ShellConfig>> result;
};

void* config_thread(void* p) {
    auto* job = static_cast<ConfigJob*>(p);
    // No exception may leave the thread function; each one becomes an error result instead.
    try {
        job->result = build_config(*job->services);
    } catch (const std::exception& e) {
        job->result = velnor::Result<ShellConfig>::err(e.what());
    } catch (...) {
        job->result = velnor::Result<ShellConfig>::err("unknown exception");
    }
    return nullptr;
}

// Built on a thread with a stack of its own size, which is joined before the shell exists.
ShellConfig build_config_on_big_stack(const Services& services) {
    // job lives on this stack; the thread only writes it, and it is read only after the join.
    ConfigJob job{&services, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigStackBytes);
    pthread_t thread;
    const int started = pthread_create(&thread, &attr, &config_thread, &job);
    pthread_attr_destroy(&attr);
    // A thread that cannot start is fatal, like a failed build.
    if (started != 0) stop("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    // A missing or an error result ends the process with code 101, naming the error when there is
    // one.
    if (!job.result || !*job.result) {
        velnor::log_line("the generated shell context failed during creation" +
                         (job.result ? ": " + job.result->error() : std::string()));
        std::fflush(nullptr);
        std::_Exit(101);
    }
    return std::move(**job.result);
}

}  // namespace

StartupSettings startup_settings(const settings::Stored& loaded) {
    const settings::Settings& stored = loaded.settings;
    StartupSettings s;
    // Carried over so that setup can leave the login item alone after a refused file.
    s.refused = loaded.refused;
    s.run_on_startup = stored.runOnStartup;
    s.start_minimized = stored.startMinimized;
    s.toggle_mode = stored.toggleMode;
    s.dictation_hotkey = stored.dictationHotkey;
    s.assistant_hotkey = stored.assistantHotkey;
    s.cleanup_enabled = stored.cleanupEnabled;
    return s;
}

platform::InvokeHandler invoke_handler(std::shared_ptr<Dispatcher> dispatcher) {
    return
        [dispatcher = std::move(dispatcher)](const platform::Invocation& call, const platform::Reply& reply) {
            return dispatcher->dispatch(call.command, call.args,
                                        Reply([reply](const CommandResult& result) { reply.send(result); }));
        };
}

void register_dictation_combo(platform::GlobalShortcuts& shortcuts, AppState& state,
                              std::optional<platform::HotkeyCombo> parsed) {
    // No parsed combo falls back to kFallbackDictationCombo. state records the combo only after
    // registration succeeds; a failure leaves it unchanged and is only logged.
    const platform::HotkeyCombo combo = parsed.value_or(kFallbackDictationCombo);
    if (auto registered = shortcuts.register_combo(combo); registered) {
        state.dictation_combo.set(combo);
    } else {
        velnor::log_line("warning: could not register dictation hotkey " + platform::combo_debug_text(combo) +
                         ": " + registered.error());
    }
}

std::string effective_dictation_combo(const std::string& stored) {
    // Whitespace-only text counts as unset here, while the assistant default below applies only to
    // exactly empty text; a non-blank value is returned untrimmed.
    return trimmed(stored).empty() ? std::string("Right \u2318") : stored;
}

std::string effective_assistant_combo(const std::string& stored) {
    return stored.empty() ? std::string("\u2325 \u21e7 Space") : stored;
}

void register_assistant_combo(platform::GlobalShortcuts& shortcuts, AppState& state, const std::string& text,
                              std::optional<platform::HotkeyCombo> parsed) {
    const auto warn = [&](const std::string& why) {
        velnor::log_line("warning: could not register assistant hotkey " + text + ": " + why);
    };
    // In order, the text must have parsed and must not be a modifier-only trigger, must differ
    // from the dictation combo, and must register. Each refusal is logged and leaves
    // assistant_combo unchanged.
    if (!parsed || is_modifier_only_trigger(text)) return warn("unsupported hotkey");
    // setup registers the dictation hotkey first, so this sees the dictation combo of this run.
    if (state.dictation_combo.get() == parsed) return warn("that combo is already the dictation hotkey");
    if (auto registered = shortcuts.register_combo(*parsed); !registered) return warn(registered.error());
    state.assistant_combo.set(*parsed);
}

bool starts_hidden(const StartupSettings& settings, const std::vector<std::string>& args) {
    // Only an explicit false prevents hiding: unset or true hides the window when the launch
    // carries kStartMinimizedArg, so a start with that argument and no stored value starts hidden.
    if (settings.start_minimized == false) return false;
    for (const auto& a : args) {
        if (a == kStartMinimizedArg) return true;
    }
    return false;
}

void setup(platform::Shell& shell, const std::shared_ptr<AppState>& state, Services& services,
           const std::vector<std::string>& args, platform::TrayService* tray) {
    // Without a loader the defaults apply: not refused, with both optionals unset.
    const StartupSettings settings = services.load_settings ? services.load_settings() : StartupSettings{};

    // A refused settings file may hold `runOnStartup: false`: the login item is left as the user left it
    // rather than registered on the strength of the defaults.
    if (services.login_item && !settings.refused) {
        // Unset counts as wanted, matching kRunOnStartupDefault.
        const bool wanted = settings.run_on_startup != false;
        bool current = false;
        if (services.login_item->is_enabled) {
            auto queried = services.login_item->is_enabled();
            // A missing query function or a failed query counts as disabled, so enabling is then
            // attempted.
            current = queried && *queried;
        }
        if (wanted != current) {
            // Errors are left for the next start to retry.
            if (wanted && services.login_item->enable) (void)services.login_item->enable();
            if (!wanted && services.login_item->disable) (void)services.login_item->disable();
        }
    }

    const bool hidden = starts_hidden(settings, args);
    // Failing to create the main window is fatal, like a table window failing in run.
    if (!shell.create_window(main_window_config(!hidden))) stop("failed to create main window");
    // Asked before its first map, also when it starts hidden: the window manager's own placement would
    // put it anywhere.
    shell.center(kMainWindow);
    // Shared between the close handling and the tray callback.
    auto presence = std::make_shared<TrayPresence>();
    keep_main_on_close(shell, presence);
    const auto shown = [&shell, presence](bool on) { tray_shown_changed(shell, *presence, on); };
    // With no tray service or a failed tray setup, the shell is told once that no tray is shown.
    if (!tray || !setup_tray(*tray, shell, shown)) shown(false);
    if (!hidden) show_main(shell);

    if (services.load_clips) services.load_clips(shell, *state);
    if (services.recover_partial) services.recover_partial(shell, *state);
    // Published with an atomic store for the threads that read toggle_mode.
    state->toggle_mode.store(settings.toggle_mode);

    const std::string combo = effective_dictation_combo(settings.dictation_hotkey);
    // A modifier-only trigger is not registered as a global shortcut; modkey is enabled with the
    // right-command bit instead, for the listener below.
    if (is_modifier_only_trigger(combo)) {
        state->modkey.set(ModKey{1, kRightCommandBit});
    } else if (services.register_dictation_hotkey) {
        services.register_dictation_hotkey(shell, *state, combo);
    }
    // The listener starts only when modkey was enabled and the service exists.
    if (state->modkey.get().enabled != 0 && services.start_modkey_listener_if_trusted) {
        services.start_modkey_listener_if_trusted(shell, *state);
    }
    // With the assistant switch off no assistant combo is registered at start.
    if (velnor::deployment::kAssistantEnabled && services.register_assistant_hotkey) {
        services.register_assistant_hotkey(shell, *state,
                                           effective_assistant_combo(settings.assistant_hotkey));
    }

    // Each background service is optional and is skipped when absent.
    if (services.start_update_check) services.start_update_check(shell, *state);
    if (services.send_launch_event) services.send_launch_event();
    if (services.start_model_load) services.start_model_load(shell, *state);
    // Before any load of this run may download into the same place.
    if (services.remove_cleanup_leftovers) services.remove_cleanup_leftovers(shell, *state);

    // Read again: another writer may have changed it since the first read.
    const StartupSettings again = services.load_settings ? services.load_settings() : StartupSettings{};
    if (again.cleanup_enabled && services.start_cleanup_load) services.start_cleanup_load(shell, *state);
}

int run(const std::vector<std::string>& args, Services services) {
    // Set once the shell exists; a launch handed over before that has nothing to show yet.
    auto running_shell = std::make_shared<std::atomic<platform::Shell*>>(nullptr);
    // Holds the single-instance claim for the rest of the process; the closing _Exit means no
    // destructor releases it.
    std::unique_ptr<platform::InstanceGuard> guard;
    if (services.claim_instance) {
        char cwd[4096];
        // The arguments and working directory describe this launch; an unreadable or over-long
        // directory is sent as empty.
        platform::SecondLaunch self{args, getcwd(cwd, sizeof cwd) ? cwd : ""};
        // Runs when a later launch is handed to this process. Before the shell pointer is
        // published it does nothing; after that it shows and focuses the main window.
        auto claim = services.claim_instance(self, [running_shell](platform::SecondLaunch) {
            if (platform::Shell* shell = running_shell->load()) {
                shell->show(kMainWindow);
                shell->focus(kMainWindow);
            }
        });
        if (!claim) stop("single-instance guard failed: " + claim.error());
        // Another instance took the launch, so this process exits with 0 at once.
        if (claim->handed_over) return 0;
        guard = std::move(claim->guard);
    }

    auto state =
        make_state(services.make_audio_host(), services.speech_catalog.value_or(model::default_catalog()),
                   services.cleanup_bundle_url);
    // Built before the shell exists; a failed build never returns.
    ShellConfig config = build_config_on_big_stack(services);

    auto made = services.make_shell(std::move(config.options));
    if (!made) stop("error while building the application: " + made.error());
    std::unique_ptr<platform::Shell> shell = std::move(*made);
    // The invoke handler is optional and is installed before any table window is created.
    if (services.make_invoke_handler) shell->set_invoke_handler(services.make_invoke_handler(*shell, state));
    for (const auto& window : config.table) {
        if (auto created = shell->create_window(window); !created) {
            stop("error while creating window " + window.label + ": " + created.error());
        }
    }
    // Published only after all table windows exist; setup creates the main window after this
    // point.
    running_shell->store(shell.get());

    // Without a tray factory there is no tray, and setup then reports the tray as not shown.
    std::unique_ptr<platform::TrayService> tray = services.make_tray ? services.make_tray() : nullptr;
    setup(*shell, state, services, args, tray.get());
    // Blocks in the shell's loop; its return value becomes the process's exit code.
    const int code = shell->run();
    // Background threads may still hold the engines: end without tearing anything down.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace app
