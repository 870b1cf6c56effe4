/*
 * Keeps clipboard text in memory under a mutex. After fail_with, every later set_text fails with
 * that text and leaves the earlier text in place. text() returns a copy, which stays empty until a
 * set_text succeeds.
 */
#pragma once
// A clipboard in memory.

#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"

namespace platform::fake {

class FakeClipboard final : public Clipboard {
  public:
    velnor::Result<void> set_text(std::string utf8) override {
        std::lock_guard lock(mutex_);
        if (failure_) return velnor::Result<void>::err(*failure_);
        text_ = std::move(utf8);
        return velnor::Result<void>::ok();
    }
    // Every later set_text fails with this text.
    void fail_with(std::string text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }
    std::optional<std::string> text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::optional<std::string> failure_;
};

}  // namespace platform::fake
