/*
 * Binds the conversation's hooks to the running application: a new instance id is written to the
 * settings store, each status phase is sent to the HUD window, and screen captures run the capture
 * command the host was built with. Settings are loaded again on each question, so a changed proxy
 * or instance id takes effect on the next one.
 */
#include "assistant/application.hpp"

#include "common/json.hpp"
#include "deployment.hpp"

namespace assistant {

void ApplicationHost::keep_instance_id(const std::string& id) {
    app::settings::set_instance_id(config_, id);
}

void ApplicationHost::relay_status(const std::string& phase) {
    // The phase travels as a compact JSON string literal, so the page receives it quoted and
    // escaped.
    shell_.emit_if_window("hud", "assistant-status", velnor::to_compact(velnor::Json(phase)));
}

Result<std::vector<uint8_t>> ApplicationHost::capture_screen() {
    return screenshot::capture(capture_);
}

Result<std::string> ask_configured_service(const app::settings::ConfigDir& config,
                                           const std::string& question, AskHost& host, const Trust& trust) {
    const app::settings::Settings settings = app::settings::load(config);
    return ask(settings.proxy(), velnor::deployment::kAssistantToken, settings.instanceId, question, host,
               trust);
}

}  // namespace assistant
