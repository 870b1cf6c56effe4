// Test double of the URL opener: records what it was asked to open, fails when told to.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/url_opener.hpp"

namespace platform {

class FakeUrlOpener final : public UrlOpener {
  public:
    velnor::Status open(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        if (failure_) return velnor::Error{*failure_};
        return {};
    }
    void fail_with(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::optional<std::string> failure_;
};

}  // namespace platform
