/*
 * Sends anonymous usage events: event rereads the settings, builds the endpoint and body, and
 * hands both to a detached thread that calls the poster. The in-flight counter sits behind a
 * shared_ptr that the thread also holds, so it outlives the Telemetry object and counts senders
 * not yet finished.
 */
#include "app/telemetry.hpp"

#include <chrono>
#include <map>

#include "common/json.hpp"
#include "common/thread.hpp"
#include "deployment.hpp"
#include "platform/http.hpp"

namespace app::telemetry {

std::string app_version() {
    return velnor::deployment::kVersion;
}

std::string endpoint_for(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    std::string base;
    if (url.starts_with("wss://")) {
        base = "https://" + std::string(url.substr(6));
    } else if (url.starts_with("ws://")) {
        base = "http://" + std::string(url.substr(5));
    } else {
        base = std::string(url);
    }
    return base + "/event";
}

std::string event_body(const settings::Settings& settings, std::string_view name) {
    // nlohmann's plain json keeps object keys sorted by byte, which is the order the service expects.
    nlohmann::json body = {
        {"appVersion", app_version()}, {"channel", settings.telemetryChannel},
        {"id", settings.installId},    {"os", "linux"},
        {"type", std::string(name)},
    };
    return velnor::to_compact(body);
}

Poster http_poster() {
    return [](const std::string& endpoint, const std::string& body) {
        platform::http::Options options;
        options.total_timeout = std::chrono::seconds(8);
        (void)platform::http::post_json(endpoint, body, options);
    };
}

Telemetry::Telemetry(settings::ConfigDir config_dir, Poster poster)
    : config_dir_(std::move(config_dir)), poster_(std::move(poster)) {}

void Telemetry::event(std::string_view name) const {
    const settings::Settings current = settings::load(config_dir_);
    // With consent off or no install id nothing is built and no thread starts, so in_flight stays
    // unchanged.
    if (!current.telemetryEnabled || current.installId.empty()) return;
    std::string endpoint = endpoint_for(current.proxy());
    std::string body = event_body(current, name);
    // Counted before the thread starts, so in_flight never reads zero while a sender is pending;
    // both the body and the failure handler take it back down.
    state_->in_flight.fetch_add(1);
    velnor::spawn_thread(
        "", {.area = "telemetry",
             .what = "usage event",
             .body =
                 [poster = poster_, state = state_, endpoint = std::move(endpoint), body = std::move(body)] {
                     poster(endpoint, body);
                     state->in_flight.fetch_sub(1);
                 },
             .on_failure = [state = state_](const std::string&) { state->in_flight.fetch_sub(1); }})
        .detach();
}

}  // namespace app::telemetry
