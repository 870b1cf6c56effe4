/*
 * Implements the core command bodies. Each one reads or changes the stored settings through
 * settings::load or settings::update, or calls a platform service, and turns the outcome into a
 * CommandResult through from_status or a Json value. register_core_commands binds each body to its
 * table name in a Dispatcher. The bodies capture the config directory, updater and trigger by
 * value and the services by reference, so those services must outlive the dispatcher. Every add is
 * attempted, and the first failing status in registration order is what the caller gets.
 */
#include "app/core_commands.hpp"

#include "app/permissions.hpp"
#include "app/update.hpp"
#include "common/text.hpp"
#include "deployment.hpp"
#include "dictation/hotkey.hpp"

namespace app {

namespace {

constexpr const char* kFeedbackAddress = "feedback@velnor.invalid";

}  // namespace

// Fills in what the stored settings leave unset. Run-on-startup and start-minimized fall back to
// their defaults. The dictation hotkey goes through the given trigger when one is set, else
// through effective_dictation_combo. The proxy is read through s.proxy(), not the proxyUrl field
// that set_proxy_url writes. assistantEnabled comes from the deployment constant rather than the
// settings, and dev is always false.
velnor::Json settings_view(const settings::Settings& s, const DictationTrigger& dictation_trigger) {
    velnor::Json view = velnor::Json::object();
    view["proxyUrl"] = s.proxy();
    view["assistantHotkey"] = dictation::effective_assistant_combo(s.assistantHotkey);
    view["dictationHotkey"] = dictation_trigger ? dictation_trigger(s.dictationHotkey)
                                                : dictation::effective_dictation_combo(s.dictationHotkey);
    view["assistantEnabled"] = velnor::deployment::kAssistantEnabled;
    view["telemetryEnabled"] = s.telemetryEnabled;
    view["cleanupEnabled"] = s.cleanupEnabled;
    view["toggleMode"] = s.toggleMode;
    view["runOnStartup"] = s.runOnStartup.value_or(settings::kRunOnStartupDefault);
    view["startMinimized"] = s.startMinimized.value_or(settings::kStartMinimizedDefault);
    view["dev"] = false;
    return view;
}

CommandResult get_settings(const settings::ConfigDir& dir, const DictationTrigger& dictation_trigger) {
    // Loads the settings on each call, so the view follows whatever settings::load returns at that
    // moment.
    return settings_view(settings::load(dir), dictation_trigger);
}

CommandResult set_start_minimized(const settings::ConfigDir& dir, bool enabled) {
    return from_status(settings::update(dir, [&](settings::Settings& s) { s.startMinimized = enabled; }));
}

CommandResult set_proxy_url(const settings::ConfigDir& dir, const std::string& url) {
    // The URL is trimmed once, outside the update callback, and that trimmed copy is what the
    // callback stores.
    const std::string trimmed(velnor::text::trim(url));
    return from_status(settings::update(dir, [&](settings::Settings& s) { s.proxyUrl = trimmed; }));
}

CommandResult set_telemetry(const settings::ConfigDir& dir, bool enabled,
                            const telemetry::Telemetry& telemetry) {
    auto saved =
        settings::update(dir, [&](settings::Settings& s) { settings::apply_telemetry_choice(s, enabled); });
    // The launch event goes out only when the save succeeded and telemetry is now on. Turning it
    // off, or a failed save, sends nothing, and the save's status is returned either way.
    if (saved && enabled) telemetry.event("launch");
    return from_status(saved);
}

CommandResult set_run_on_startup(const settings::ConfigDir& dir, bool enabled,
                                 platform::LoginItem& login_item) {
    auto saved = settings::update(dir, [&](settings::Settings& s) { s.runOnStartup = enabled; });
    // The setting is saved first, and the login item is left untouched when that save fails. When
    // the save succeeds but enabling or disabling fails, the setting stays saved and the caller
    // sees the login item's error.
    if (!saved) return from_status(saved);
    return from_status(enabled ? login_item.enable() : login_item.disable());
}

std::string feedback_mail_link() {
    // The subject is percent-encoded text followed by app_version() in parentheses after a v.
    return std::string("mailto:") + kFeedbackAddress + "?subject=velnor%20feedback%20(v" +
           telemetry::app_version() + ")";
}

CommandResult open_feedback(const telemetry::Telemetry& telemetry, platform::UrlOpener& opener) {
    // The event is sent before the opener runs, so it is recorded even when opening the link
    // fails.
    telemetry.event("feedback_opened");
    return from_status(opener.open(feedback_mail_link()));
}

velnor::Status register_core_commands(Dispatcher& d, const CoreServices& services) {
    const settings::ConfigDir dir = services.config_dir;
    const telemetry::Telemetry& telemetry = services.telemetry;
    platform::LoginItem& login_item = services.login_item;
    platform::UrlOpener& opener = services.url_opener;
    platform::Permissions& system = services.permissions;
    const platform::UpdaterSource updater = services.updater;
    // Values are copied here and services are kept as references. The lambdas below capture the
    // copies by value and the services by reference.
    const DictationTrigger trigger = services.dictation_trigger;

    using Flag = Dispatcher::FlagBody;
    using Text = Dispatcher::TextBody;
    using None = Dispatcher::NoArgBody;
    // Each add runs, in order, while the array is built, so one failure does not stop later
    // registrations. An add fails when the name is absent from the command table, takes another
    // argument kind than the body's overload, or is already registered.
    const velnor::Status results[] = {
        d.add("get_settings", None([dir, trigger] { return get_settings(dir, trigger); })),
        d.add("set_start_minimized", Flag([dir](bool on) { return set_start_minimized(dir, on); })),
        d.add("set_proxy_url", Text([dir](const std::string& url) { return set_proxy_url(dir, url); })),
        d.add("set_telemetry",
              Flag([dir, &telemetry](bool on) { return set_telemetry(dir, on, telemetry); })),
        d.add("set_run_on_startup",
              Flag([dir, &login_item](bool on) { return set_run_on_startup(dir, on, login_item); })),
        d.add("mic_status",
              None([&system]() -> CommandResult { return velnor::Json(permissions::mic_status(system)); })),
        d.add("check_microphone", None([&system]() -> CommandResult {
                  // The permission bodies answer with the permission call's result wrapped as
                  // Json, not with a status.
                  return velnor::Json(permissions::check_microphone(system));
              })),
        d.add("request_microphone", None([&system]() -> CommandResult {
                  return velnor::Json(permissions::request_microphone(system));
              })),
        d.add("check_accessibility", None([&system]() -> CommandResult {
                  return velnor::Json(permissions::check_accessibility(system));
              })),
        d.add("request_accessibility", None([&system]() -> CommandResult {
                  return velnor::Json(permissions::request_accessibility(system));
              })),
        d.add("check_screen_recording", None([&system]() -> CommandResult {
                  return velnor::Json(permissions::check_screen_recording(system));
              })),
        d.add("request_screen_recording", None([&system]() -> CommandResult {
                  return velnor::Json(permissions::request_screen_recording(system));
              })),
        d.add("open_privacy_settings", Text([&system](const std::string& pane) {
                  // The body answers with nothing() after asking for the pane, whatever pane text
                  // the page sent.
                  permissions::open_privacy_settings(system, pane);
                  return nothing();
              })),
        d.add("open_feedback", None([&telemetry, &opener] { return open_feedback(telemetry, opener); })),
        d.add("install_update", None([updater] { return update::install_update(updater); })),
    };
    for (const velnor::Status& result : results) {
        // Only the first failure in array order is returned; any later ones are dropped.
        if (!result) return result;
    }
    return {};
}

}  // namespace app
