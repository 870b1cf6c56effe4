// Test double of the permission queries: answers set by the test, requests counted.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/permissions.hpp"

namespace platform {

class FakePermissions final : public Permissions {
  public:
    std::atomic<int> microphone{0};
    // What the microphone status becomes once access has been requested (as a prompt answered at once).
    std::atomic<int> microphone_after_request{-1};
    std::atomic<bool> accessibility{false};
    std::atomic<bool> accessibility_after_request{false};
    std::atomic<bool> screen_capture{false};
    std::atomic<int> requests{0};

    int microphone_authorization() override { return microphone.load(); }
    void request_microphone() override {
        ++requests;
        if (microphone_after_request.load() >= 0) microphone = microphone_after_request.load();
    }
    bool accessibility_trusted() override { return accessibility.load(); }
    bool request_accessibility() override {
        ++requests;
        const bool now = accessibility.load();
        accessibility = accessibility_after_request.load();
        return now;
    }
    bool screen_capture_allowed() override { return screen_capture.load(); }
    bool request_screen_capture() override {
        ++requests;
        return screen_capture.load();
    }
    void open_privacy_pane(const std::string& pane) override {
        std::lock_guard lock(mutex_);
        panes_.push_back(pane);
    }
    std::vector<std::string> panes() const {
        std::lock_guard lock(mutex_);
        return panes_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> panes_;
};

}  // namespace platform
