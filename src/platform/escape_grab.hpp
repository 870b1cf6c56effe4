#pragma once
// Escape taken from every program for a while: while taken, its presses reach the application alone,
// whichever window has the keyboard focus; given back, Escape belongs to the focused program again.

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "platform/global_shortcuts.hpp"

namespace platform {

// Runs on the thread the service delivers its shortcuts on, in the order of the keys.
using EscapeHandler = std::function<void()>;

class EscapeGrab {
  public:
    virtual ~EscapeGrab() = default;
    // Both return once the display has the change. Taking what is taken, or giving back what is not,
    // changes nothing. Fails with a text when another application holds Escape.
    virtual velnor::Result<void> take() = 0;
    virtual void give_back() = 0;
};

// The desktop's shortcut service with Escape. On X11 one connection serves both: while a combination's
// keys are held the keyboard belongs to that connection, and an Escape pressed then must still count.
struct ShortcutService {
    std::shared_ptr<GlobalShortcuts> shortcuts;
    std::shared_ptr<EscapeGrab> escape;  // none: Escape stays with the focused program
};

}  // namespace platform
