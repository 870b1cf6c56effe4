// The assistant mode inside the running application: the conversation's hooks bound to the settings
// store, the HUD and the screen, and one question asked of the configured service.
#pragma once

#include <string>
#include <vector>

#include "app/settings.hpp"
#include "assistant/protocol.hpp"
#include "platform/shell.hpp"
#include "screenshot/screenshot.hpp"

namespace assistant {

class ApplicationHost final : public AskHost {
  public:
    ApplicationHost(app::settings::ConfigDir config, platform::Shell& shell,
                    screenshot::CaptureCommand capture = screenshot::root_window_command)
        : config_(std::move(config)), shell_(shell), capture_(std::move(capture)) {}

    void keep_instance_id(const std::string& id) override;
    void relay_status(const std::string& phase) override;
    Result<std::vector<uint8_t>> capture_screen() override;

  private:
    app::settings::ConfigDir config_;
    platform::Shell& shell_;
    screenshot::CaptureCommand capture_;
};

// Reads the settings afresh for the service URL (Settings::proxy) and the stored instance id, then
// holds the whole conversation. The credential is the build's assistant token.
Result<std::string> ask_configured_service(const app::settings::ConfigDir& config,
                                           const std::string& question, AskHost& host, const Trust& trust);

}  // namespace assistant
