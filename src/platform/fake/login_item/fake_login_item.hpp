// Test double of the login item: an in-memory switch whose operations can be made to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/login_item.hpp"

namespace platform {

class FakeLoginItem final : public LoginItem {
  public:
    // While a failure is set it is reported instead of the state.
    velnor::Result<bool> is_enabled() override {
        std::lock_guard lock(mutex_);
        if (failure_) return velnor::Error{*failure_};
        return enabled_;
    }
    velnor::Status enable() override { return set(true); }
    velnor::Status disable() override { return set(false); }

    // Passing no text clears the failure, so later calls succeed again.
    void fail_with(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }
    bool enabled() const {
        std::lock_guard lock(mutex_);
        return enabled_;
    }
    int changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

  private:
    // changes counts every attempt, including failed ones and ones that leave the state as it was;
    // on failure the switch keeps its value.
    velnor::Status set(bool on) {
        std::lock_guard lock(mutex_);
        ++changes_;
        if (failure_) return velnor::Error{*failure_};
        enabled_ = on;
        return {};
    }
    mutable std::mutex mutex_;
    bool enabled_ = false;
    int changes_ = 0;
    std::optional<std::string> failure_;
};

}  // namespace platform
