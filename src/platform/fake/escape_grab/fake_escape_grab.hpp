#pragma once
// Escape without a desktop: what is taken and given back is recorded, presses are made by the test.

#include <mutex>
#include <optional>
#include <string>

#include "platform/escape_grab.hpp"

namespace platform::fake {

class FakeEscapeGrab final : public EscapeGrab {
  public:
    explicit FakeEscapeGrab(EscapeHandler handler) : handler_(std::move(handler)) {}

    velnor::Result<void> take() override;
    void give_back() override;

    // The next take fails with this text (as when another application holds Escape).
    void refuse_next_take(std::string text);
    bool taken() const;
    // Changes from not taken to taken so far.
    int times_taken() const;
    // Escape pressed: reaches the handler, on the calling thread, only while taken; otherwise it is the
    // focused program's and false is returned.
    bool press();

  private:
    EscapeHandler handler_;
    mutable std::mutex mutex_;
    bool taken_ = false;
    int times_taken_ = 0;
    std::optional<std::string> refusal_;
};

}  // namespace platform::fake
