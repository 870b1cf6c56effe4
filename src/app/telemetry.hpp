// Anonymous usage events: sent only with the user's consent, one POST per event on its own thread, never
// delaying the caller and never carrying user content.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/settings.hpp"

namespace app::telemetry {

// The application version sent with every event.
std::string app_version();

// The event endpoint for an assistant service URL: trailing slashes dropped, wss:// → https://,
// ws:// → http://, then "/event".
std::string endpoint_for(std::string_view service_url);

// The compact body: "appVersion", "channel", "id", "os", "type", in that order.
std::string event_body(const settings::Settings& settings, std::string_view name);

// Delivers one body to one endpoint; whatever happens is ignored.
using Poster = std::function<void(const std::string& endpoint, const std::string& body)>;

// POST with an overall limit of 8 seconds.
Poster http_poster();

class Telemetry {
  public:
    explicit Telemetry(settings::ConfigDir config_dir, Poster poster = http_poster());

    // Reads the settings afresh; with consent and an install id, starts a sender thread and returns.
    void event(std::string_view name) const;

    // Sender threads still running (for shutdown and tests).
    std::size_t in_flight() const { return state_->in_flight.load(); }

  private:
    struct State {
        std::atomic<std::size_t> in_flight{0};
    };
    settings::ConfigDir config_dir_;
    Poster poster_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace app::telemetry
