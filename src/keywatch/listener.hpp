#pragma once
// The keyboard listener: a running tap whose events are judged by a ListenerState and queued as KeyEvents.

#include <memory>

#include "keywatch/blocking_set.hpp"
#include "keywatch/expected.hpp"
#include "keywatch/queue.hpp"
#include "keywatch/types.hpp"
#include "platform/keyboard_tap.hpp"

namespace keywatch {

class KeyboardListener {
  public:
    // Starts the tap; without a blocking set nothing is ever withheld. Fails with PermissionDenied or
    // EventTapFailed.
    static Expected<KeyboardListener> spawn(std::shared_ptr<BlockingSet> blocking,
                                            const platform::KeyboardTapFactory& tap_factory);

    KeyboardListener(KeyboardListener&&) noexcept = default;
    KeyboardListener& operator=(KeyboardListener&&) noexcept;
    ~KeyboardListener();  // stops the tap and waits for its thread

    // Receiving end; reports Closed once the tap has ended.
    Queue<KeyEvent>& events() { return *events_; }

  private:
    KeyboardListener(std::shared_ptr<Queue<KeyEvent>> events, std::shared_ptr<BlockingSet> blocking,
                     std::unique_ptr<platform::KeyboardTap> tap);
    void stop();

    std::shared_ptr<Queue<KeyEvent>> events_;
    std::shared_ptr<BlockingSet> blocking_;
    std::unique_ptr<platform::KeyboardTap> tap_;
};

// Key codes whose presses can make up one of these hotkeys (what a tap must be able to withhold).
std::vector<std::int64_t> withheld_codes(const std::vector<Hotkey>& hotkeys);

}  // namespace keywatch
