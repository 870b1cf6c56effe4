#pragma once
// A keyboard tap driven by the test: events are delivered on the caller's thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard_tap.hpp"

namespace platform::fake {

class FakeKeyboardSource {
  public:
    // Makes taps bound to this source; one tap runs at a time.
    KeyboardTapFactory factory();

    // The next start fails this way.
    void fail_next_start(TapFailure failure, std::string text = {});

    // The running tap's verdict (true: withheld), or none when no tap runs.
    std::optional<bool> deliver(const TapEvent& event);

    bool running() const;
    // The key codes the running tap would withhold now.
    std::vector<std::int64_t> withheld() const;
    int refreshes() const;

    // The source ends as when the display goes away: the tap drops its hooks.
    void end();

  private:
    struct Shared;
    class Tap;
    std::shared_ptr<Shared> shared_ = make_shared();
    static std::shared_ptr<Shared> make_shared();
};

}  // namespace platform::fake
