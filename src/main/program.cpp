/*
 * Wires the platform services into the dictation program. compose creates one shared Program,
 * opens global shortcuts, and fills app::Services with closures that keep that Program alive.
 * Later, make_invoke_handler completes it with the shell and state, builds the Dictation flow and
 * its Triggers, and registers the commands into one dispatcher. Shortcut and Escape callbacks hold
 * only a weak pointer and read triggers and escape_target through Guarded cells, so anything that
 * arrives before make_invoke_handler finds them empty and is dropped. Members that dereference
 * state, such as speech() and the two contexts, are usable only after make_invoke_handler.
 */
#include "main/program.hpp"

#include <chrono>
#include <future>
#include <utility>

#include "app/core_commands.hpp"
#include "app/permissions.hpp"
#include "app/telemetry.hpp"
#include "app/update.hpp"
#include "app/windows.hpp"
#include "assistant/application.hpp"
#include "assistant/worker.hpp"
#include "cleanup/cleanup.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "dictation/flow.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/triggers.hpp"
#include "frontapp/frontapp.hpp"
#include "import/import.hpp"
#include "inject/inject.hpp"
#include "store/clips.hpp"
#include "store/playback.hpp"
#include "store/recovery.hpp"
#include "store/wav.hpp"
#include "transcribe/transcribe.hpp"

namespace velnor::program {

namespace {

// The composed program. Created before the shell, completed once the shell and the state exist
// (make_invoke_handler), and alive until the process ends.
struct Program {
    Platform platform;
    Dirs dirs;
    std::shared_ptr<app::telemetry::Telemetry> telemetry;
    std::shared_ptr<platform::AudioHost> playback_host;
    std::shared_ptr<platform::GlobalShortcuts> shortcuts;  // none without a shortcut service
    std::shared_ptr<platform::EscapeGrab> escape;          // likewise

    // Set by make_invoke_handler; the shortcut handler may run before that and then finds nothing to do.
    velnor::Guarded<std::shared_ptr<dictation::Triggers>> triggers;
    velnor::Guarded<std::shared_ptr<dictation::Dictation>> escape_target;  // what Escape cancels
    // Set by make_invoke_handler. The command bodies and the assistant worker dereference it
    // without a check.
    platform::Shell* shell = nullptr;
    std::shared_ptr<velnor::EventSink> events;  // the shell, not owned
    // Also set in make_invoke_handler. speech(), import_context and recovery_context dereference
    // it.
    std::shared_ptr<app::AppState> state;
    // The single flow that commands, triggers and Escape all reach. The triggers hold it only
    // weakly.
    std::shared_ptr<dictation::Dictation> dictation;

    // Loads the settings file on every call, so a change stored through store_setting is seen at
    // the next check.
    bool cleanup_enabled() const { return app::settings::load(dirs.config).cleanupEnabled; }
    void usage_event(std::string_view name) const { telemetry->event(name); }

    store::SpeechAccess speech() const { return importer::speech_access(state->speech_engine); }
    importer::ImportContext import_context() const;
    store::RecoveryContext recovery_context() const;
    void spawn_cleanup_load() const;
    velnor::Status store_setting(const std::function<void(app::settings::Settings&)>& change) const {
        return app::settings::update(dirs.config, change);
    }
};

// Built anew for each import. Its callbacks capture this, so the context must not outlive the
// Program.
importer::ImportContext Program::import_context() const {
    return importer::ImportContext{
        dirs.data,
        state->clips,
        state->importing,
        *events,
        speech(),
        [this] { return cleanup_enabled(); },
        importer::cleanup_access(state->cleanup_engine),
        [this](std::string_view name) { usage_event(name); },
        {},
    };
}

store::RecoveryContext Program::recovery_context() const {
    return store::RecoveryContext{dirs.data, state->clips, *events, speech()};
}

// The returned loader may be empty, in which case nothing starts. A started thread is detached and
// so is never joined.
void Program::spawn_cleanup_load() const {
    auto loader =
        cleanup::spawn_cleanup_load([this] { return cleanup_enabled(); }, state->cleanup_engine, dirs.data);
    if (loader) loader->detach();
}

// One spoken question: transcribed here, asked of the service, answered in the panel.
void run_assistant_worker(Program& p, std::vector<float> samples, std::uint32_t recording) {
    // The flow and engine pointers are copied first, so both stay alive for the whole question
    // even if the Program's fields are reassigned. The worker services capture these locals and
    // host by reference. That is valid only while this call is on the stack, so run_worker must
    // not keep the services afterwards.
    const std::shared_ptr<dictation::Dictation> flow = p.dictation;
    const std::shared_ptr<transcribe::Engine> engine = p.state->speech_engine;
    assistant::ApplicationHost host(p.dirs.config, *p.shell);
    assistant::WorkerServices s;
    s.shell = p.shell;
    s.model_ready = [&engine] { return engine->state() == transcribe::ModelState::Ready; };
    s.transcribe = [&engine](std::vector<float> heard) { return engine->transcribe(std::move(heard)); };
    s.dismiss_hud = [&flow](std::uint32_t n) { flow->dismiss_hud(n); };
    s.emit_phase = [&flow](std::string_view word) { flow->emit_phase(word); };
    s.ask = [&p, &host](const std::string& question) {
        return assistant::ask_configured_service(p.dirs.config, question, host,
                                                 {p.platform.assistant_extra_roots});
    };
    assistant::run_worker(s, std::move(samples), recording);
}

std::shared_ptr<dictation::Dictation> make_dictation(Program& p) {
    // state is a reference into p.state, so the lambdas rely on the Program holding that state for
    // as long as the flow lives.
    app::AppState& state = *p.state;
    dictation::Services s;
    s.shell = p.shell;
    s.escape = p.escape.get();
    s.mic_status = [&p] { return app::permissions::mic_status(*p.platform.permissions); };
    s.start_capture = [&state](std::optional<audio::JournalTarget> journal,
                               std::shared_ptr<audio::RecordingFeed> feed) {
        // The engine lock is held only for the call to start.
        state.audio_engine.lock()->start(std::move(journal), std::move(feed));
    };
    // The lock is held across the whole stop exchange with the capture thread.
    s.stop_capture = [&state] { return state.audio_engine.lock()->stop(); };
    s.level = [&state] { return state.level_cell.load(); };
    s.capture_lost = [&state] { return state.capture_lost.load(); };
    s.journal_failed = [&state] { return state.journal_failed.load(); };
    s.frontmost_app = [&p]() -> std::optional<std::string> {
        // Without a front-application query, the flow sees no frontmost app rather than an error.
        if (!p.platform.front_application) return std::nullopt;
        return frontapp::frontmost_app(p.platform.front_application);
    };
    s.model_state = [&state] { return state.speech_engine->state(); };
    s.transcribe = [&state](std::vector<float> samples) {
        return state.speech_engine->transcribe(std::move(samples));
    };
    s.cleanup_enabled = [&p] { return p.cleanup_enabled(); };
    s.maybe_clean = [&state](std::string text) { return state.cleanup_engine->maybe_clean(std::move(text)); };
    s.data_dir = [&p] { return p.dirs.data; };
    s.clips = &state.clips;
    s.save_wav = [](store::WavWriter& wav) { return wav.commit(); };
    s.usage_event = [&p](std::string_view name) { p.usage_event(name); };
    s.type_text = [&p](const std::string& text) -> velnor::Status {
        // Missing keystroke synthesis is reported as an error status instead of being called.
        if (!p.platform.keystrokes) return velnor::Status::err("no keystroke synthesis on this system");
        return inject::type_text(text, p.platform.keystrokes);
    };
    // Always composed, so that the mode is built with the program; the flow reaches it only with the
    // assistant switch on.
    s.assistant_worker = [&p](std::vector<float> samples, std::uint32_t recording) {
        run_assistant_worker(p, std::move(samples), recording);
    };
    // The state pointer goes in as anchor alongside the flags, which are built from fields of that
    // same state.
    s.anchor = p.state;
    return dictation::Dictation::create(
        dictation::Flags{state.is_recording, state.recording_seq, state.assistant_mode, state.front_app},
        std::move(s));
}

std::shared_ptr<dictation::Triggers> make_triggers(Program& p) {
    app::AppState& state = *p.state;
    dictation::TriggerServices s;
    // The triggers reach the flow through a weak pointer. They never keep it alive, and each call
    // is a no-op once it is gone.
    std::weak_ptr<dictation::Dictation> flow = p.dictation;
    s.begin_recording = [flow](bool assistant) {
        if (auto d = flow.lock()) d->begin_recording(assistant);
    };
    s.end_recording = [flow] {
        if (auto d = flow.lock()) d->end_recording();
    };
    s.cancel_recording = [flow] {
        if (auto d = flow.lock()) d->cancel_dictation();
    };
    s.shortcuts = p.shortcuts.get();
    s.events = p.events.get();
    // Only the two hotkey keys are recognised. Any other key still rewrites the settings with
    // nothing changed.
    s.store_text = [&p](const std::string& key, const std::string& text) {
        return p.store_setting([&](app::settings::Settings& settings) {
            if (key == "dictationHotkey") settings.dictationHotkey = text;
            if (key == "assistantHotkey") settings.assistantHotkey = text;
        });
    };
    s.store_toggle_mode = [&p](bool toggle) {
        return p.store_setting([toggle](app::settings::Settings& settings) { settings.toggleMode = toggle; });
    };
    s.tap_factory = p.platform.keyboard_tap;
    s.anchor = p.state;
    return dictation::Triggers::create(
        dictation::TriggerState{state.key_held, state.toggle_mode, state.is_recording, state.modkey_running,
                                state.dictation_combo, state.assistant_combo, state.modkey},
        std::move(s));
}

// Asks for the window to be minimised and waits until it is off screen, or for a window manager that
// never does it, a bounded while.
void minimize_and_wait(platform::Shell& shell, std::string_view label) {
    // The promise lives in a shared_ptr so the shell's callback can outlive this frame. The wait
    // returns on set_value, on a broken promise, or after two seconds, whichever comes first, and
    // its status is not checked.
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> off_screen = gone->get_future();
    shell.minimize(label, [gone] { gone->set_value(); });
    // A dropped request breaks the promise, which ends the wait too.
    off_screen.wait_for(std::chrono::seconds(2));
}

// Lets a Json value be returned where the command bodies expect app::CommandResult.
app::CommandResult json(velnor::Json value) {
    return value;
}

// The bodies of the commands that are not the application core's own.
velnor::Status register_subsystem_commands(app::Dispatcher& d, Program& p) {
    using None = app::Dispatcher::NoArgBody;
    using Text = app::Dispatcher::TextBody;
    using Flag = app::Dispatcher::FlagBody;
    app::AppState& state = *p.state;
    // triggers and flow are copied here as shared pointers, so make_invoke_handler must set both
    // before this runs. The bodies use them without a null check.
    const auto triggers = p.triggers.get();
    const auto flow = p.dictation;
    // Every add is attempted, because the whole array is built before any result is inspected.
    const velnor::Status results[] = {
        d.add("get_clips", None([&state] { return json(store::get_clips(state.clips)); })),
        d.add("delete_recording", Text([&p, &state](const std::string& id) {
                  store::delete_recording(p.dirs.data, state.clips, id);
                  return app::nothing();
              })),
        d.add("play_recording", Text([&p](const std::string& id) {
                  store::play_recording(p.dirs.data, id, p.playback_host);
                  return app::nothing();
              })),
        d.add("import_file", Text([&p](const std::string& path) {
                  return app::from_status(importer::import_file(p.import_context(), path));
              })),
        d.add("start_dictation", None([flow] {
                  flow->begin_recording(false);
                  return app::nothing();
              })),
        d.add("stop_dictation", None([flow] {
                  flow->end_recording();
                  return app::nothing();
              })),
        d.add("cancel_dictation", None([flow] {
                  flow->cancel_dictation();
                  return app::nothing();
              })),
        d.add("copy_text", Text([&p](const std::string& text) -> app::CommandResult {
                  if (!p.platform.clipboard) return velnor::Error{"no clipboard on this system"};
                  return app::from_status(inject::copy_text(text, *p.platform.clipboard));
              })),
        // Runs on the worker pool: the main thread must be free to take the window off screen.
        d.add("insert_text", Text([&p](const std::string& text) {
                  platform::Shell* shell = p.shell;
                  std::function<void()> minimize_main;
                  // With no main window, minimize_main stays an empty function.
                  if (shell->has_window(app::kMainWindow))
                      minimize_main = [shell] { minimize_and_wait(*shell, app::kMainWindow); };
                  return app::from_status(inject::insert_text(text, minimize_main, p.platform.keystrokes));
              })),
        d.add("set_hotkey", Text([triggers](const std::string& combo) {
                  return app::from_status(triggers->set_hotkey(combo));
              })),
        d.add("set_assistant_hotkey", Text([triggers](const std::string& combo) {
                  return app::from_status(triggers->set_assistant_hotkey(combo));
              })),
        d.add("set_recording_mode", Flag([triggers](bool toggle) {
                  return app::from_status(triggers->set_recording_mode(toggle));
              })),
        d.add("start_modkey_listener", None([triggers] {
                  triggers->start_modkey_listener();
                  return app::nothing();
              })),
        d.add("set_cleanup", Flag([&p, &state](bool enabled) {
                  return app::from_status(cleanup::set_cleanup(
                      enabled,
                      [&p](bool on) {
                          return p.store_setting([on](app::settings::Settings& s) { s.cleanupEnabled = on; });
                      },
                      [&p] { p.spawn_cleanup_load(); }, *state.cleanup_engine));
              })),
        d.add("model_status", None([&state]() -> app::CommandResult {
                  // The status is turned into either an error result or its value. retry_model
                  // below is handled the same way.
                  auto status = transcribe::model_status(*state.speech_engine);
                  if (!status) return velnor::Error{status.error()};
                  return *status;
              })),
        d.add("retry_model", None([&p, &state]() -> app::CommandResult {
                  auto retried = transcribe::retry_model(state.speech_engine, p.events);
                  if (!retried) return velnor::Error{retried.error()};
                  return *retried;
              })),
    };
    // Only the first failure is returned. Later failures are not reported, though their commands
    // were already tried.
    for (const auto& r : results)
        if (!r) return r;
    return {};
}

platform::InvokeHandler make_invoke_handler(const std::shared_ptr<Program>& p, platform::Shell& shell,
                                            const std::shared_ptr<app::AppState>& state) {
    // The order matters. make_dictation reads shell, escape and state, and make_triggers reads
    // events and takes its weak pointer from p->dictation, so each must be set before the next
    // call. The Guarded cells are filled only once the flow exists, which is when shortcut
    // callbacks start to reach it.
    p->shell = &shell;
    // The aliasing constructor with an empty owner gives a shared_ptr that never deletes the
    // shell, so the shell must outlive every holder of events.
    p->events = std::shared_ptr<velnor::EventSink>(std::shared_ptr<void>(), &shell);
    p->state = state;
    p->dictation = make_dictation(*p);
    p->escape_target.set(p->dictation);
    p->triggers.set(make_triggers(*p));

    auto dispatcher = std::make_shared<app::Dispatcher>();
    // Failed registrations are logged and skipped, so the handler is still returned with whatever
    // commands did register.
    auto report = [](const velnor::Status& added) {
        if (!added) velnor::log("app", "command not registered: " + added.error());
    };
    report(app::register_window_commands(*dispatcher, shell));
    // What the pages show as the trigger is the one that serves, whatever the file holds.
    const app::DictationTrigger trigger = [state](const std::string& stored) {
        return dictation::shown_dictation_trigger(stored, state->dictation_combo.get(),
                                                  state->modkey.get().enabled != 0);
    };
    report(app::register_core_commands(
        *dispatcher,
        app::CoreServices{p->dirs.config, *p->platform.login_item, *p->platform.url_opener,
                          *p->platform.permissions, p->platform.updater, *p->telemetry, trigger}));
    report(register_subsystem_commands(*dispatcher, *p));
    return app::invoke_handler(std::move(dispatcher));
}

void add_setup_hooks(app::Services& services, const std::shared_ptr<Program>& p) {
    services.load_clips = [p](platform::Shell&, app::AppState& state) {
        // Replaces the in-memory clips wholesale, under their lock, with what was read from the
        // data directory.
        auto loaded = store::load_clips(p->dirs.data);
        *state.clips.lock() = std::move(loaded);
    };
    // The recovery result is discarded, so a failure does not stop this hook.
    services.recover_partial = [p](platform::Shell&, app::AppState&) {
        (void)store::recover_partial(p->recovery_context());
    };
    services.register_dictation_hotkey = [p](platform::Shell&, app::AppState& state,
                                             const std::string& combo) {
        // With global shortcuts, the parsed result is registered even when parsing gave nothing,
        // leaving that case to register_dictation_combo. Without them, only a warning is logged,
        // naming the fallback combo when the text did not parse.
        if (p->shortcuts) {
            app::register_dictation_combo(*p->shortcuts, state, dictation::parse_hotkey(combo));
            return;
        }
        const platform::HotkeyCombo tried =
            dictation::parse_hotkey(combo).value_or(app::kFallbackDictationCombo);
        velnor::log_line("warning: could not register dictation hotkey " + platform::combo_debug_text(tried) +
                         ": global shortcuts are not available");
    };
    services.register_assistant_hotkey = [p](platform::Shell&, app::AppState& state,
                                             const std::string& combo) {
        if (!p->shortcuts) {
            velnor::log_line("warning: could not register assistant hotkey " + combo +
                             ": global shortcuts are not available");
            return;
        }
        app::register_assistant_combo(*p->shortcuts, state, combo, dictation::parse_hotkey(combo));
    };
    services.start_modkey_listener_if_trusted = [p](platform::Shell&, app::AppState&) {
        // The modifier-key listener starts only when accessibility is trusted and the triggers
        // exist. Otherwise the hook does nothing.
        if (!p->platform.permissions->accessibility_trusted()) return;
        if (auto triggers = p->triggers.get()) triggers->spawn_modkey_listener();
    };
    // The update-check hook is left unset unless an update service was configured and an updater
    // exists.
    if (p->platform.update_service && p->platform.updater) {
        services.start_update_check = [p](platform::Shell& shell, app::AppState&) {
            app::update::check_for_update(p->platform.updater, shell);
        };
    }
    services.send_launch_event = [p] { p->usage_event("launch"); };
    services.start_model_load = [p](platform::Shell&, app::AppState& state) {
        transcribe::spawn_model_load(state.speech_engine, p->events);
    };
    services.remove_cleanup_leftovers = [p](platform::Shell&, app::AppState&) {
        cleanup::remove_download_leftovers(p->dirs.data);
    };
    services.start_cleanup_load = [p](platform::Shell&, app::AppState&) { p->spawn_cleanup_load(); };
}

}  // namespace

void compose(app::Services& services, Platform platform, Dirs dirs) {
    auto p = std::make_shared<Program>();
    p->platform = std::move(platform);
    p->dirs = std::move(dirs);
    p->telemetry = std::make_shared<app::telemetry::Telemetry>(p->dirs.config);

    if (p->platform.open_shortcuts) {
        // The shortcut and Escape callbacks hold a weak pointer, so they do not keep the Program
        // alive and do nothing once it is gone. Until make_invoke_handler sets triggers and
        // escape_target, their events are dropped.
        std::weak_ptr<Program> weak = p;
        auto opened = p->platform.open_shortcuts(
            [weak](const platform::HotkeyCombo& combo, platform::ShortcutState pressed) {
                auto program = weak.lock();
                if (!program) return;
                if (auto triggers = program->triggers.get()) triggers->on_shortcut(combo, pressed);
            },
            [weak] {
                auto program = weak.lock();
                if (!program) return;
                if (auto flow = program->escape_target.get()) flow->cancel_shown();
            });
        if (opened) {
            p->shortcuts = std::move(opened->shortcuts);
            p->escape = std::move(opened->escape);
        } else {
            // On failure, shortcuts and escape stay null. Hotkey registration then only logs a
            // warning, and the flow gets no Escape grab.
            velnor::log("hotkey", "no global shortcuts: " + opened.error());
        }
    }

    // Called once the launch is known to be the running instance; playback gets a host of its own.
    services.make_audio_host = [p] {
        // audio_host is called twice. The first host is kept for playback, and the second is
        // returned to the caller.
        p->playback_host = p->platform.audio_host();
        return p->platform.audio_host();
    };
    // Each login-item call goes through p, so the item stays alive as long as the services do.
    services.login_item = app::LoginItem{
        [p] { return p->platform.login_item->is_enabled(); },
        [p] { return p->platform.login_item->enable(); },
        [p] { return p->platform.login_item->disable(); },
    };
    services.open_link = [p](const std::string& url) {
        // A failed open is only logged; the caller gets no result.
        if (auto opened = p->platform.url_opener->open(url); !opened) velnor::log("shell", opened.error());
    };
    services.load_settings = [p] {
        return app::startup_settings(app::settings::load_stored(p->dirs.config));
    };
    services.make_invoke_handler = [p](platform::Shell& shell, const std::shared_ptr<app::AppState>& state) {
        return make_invoke_handler(p, shell, state);
    };
    add_setup_hooks(services, p);
}

}  // namespace velnor::program
