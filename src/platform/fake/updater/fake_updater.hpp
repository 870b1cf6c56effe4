// Test double of the self-update service: scripted answers, recorded calls. Its restart returns (the
// real one replaces the process), so callers can be observed past it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/updater.hpp"

namespace platform {

// Shared by every updater from one source, so a test can script answers beforehand and read the
// counters afterwards; each counter goes up on every call, whether the call fails or not.
struct FakeUpdateScript {
    std::mutex mutex;
    std::optional<std::string> unavailable;                      // obtaining fails with this text
    std::vector<velnor::Result<std::optional<Release>>> checks;  // one per check; the last repeats
    std::optional<std::string> install_failure;
    std::optional<std::string> restart_failure;
    int obtained = 0, checked = 0, installed = 0, restarted = 0, tidied = 0;
};

class FakeUpdater final : public Updater {
  public:
    explicit FakeUpdater(std::shared_ptr<FakeUpdateScript> script) : script_(std::move(script)) {}

    velnor::Result<std::optional<Release>> check() override {
        std::lock_guard lock(script_->mutex);
        // checked advances on every call; with checks {a, b}, calls return a, b, b, b, and with no
        // checks every call finds no release.
        const std::size_t index = static_cast<std::size_t>(script_->checked++);
        if (script_->checks.empty()) return std::optional<Release>{};
        return script_->checks[index < script_->checks.size() ? index : script_->checks.size() - 1];
    }
    velnor::Status download_and_install(const Release&) override {
        std::lock_guard lock(script_->mutex);
        ++script_->installed;
        if (script_->install_failure) return velnor::Error{*script_->install_failure};
        return {};
    }
    velnor::Status restart() override {
        std::lock_guard lock(script_->mutex);
        ++script_->restarted;
        if (script_->restart_failure) return velnor::Error{*script_->restart_failure};
        return {};
    }

    void remove_leftovers() override {
        std::lock_guard lock(script_->mutex);
        ++script_->tidied;
    }

  private:
    std::shared_ptr<FakeUpdateScript> script_;
};

// Each call counts one attempt in obtained and fails while unavailable is set; otherwise, after
// unlocking, it builds an updater bound to the same script.
inline UpdaterSource fake_updater_source(std::shared_ptr<FakeUpdateScript> script) {
    return [script]() -> velnor::Result<std::unique_ptr<Updater>> {
        {
            std::lock_guard lock(script->mutex);
            ++script->obtained;
            if (script->unavailable) return velnor::Error{*script->unavailable};
        }
        return std::unique_ptr<Updater>(std::make_unique<FakeUpdater>(script));
    };
}

}  // namespace platform
