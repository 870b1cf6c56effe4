#pragma once
// Global shortcuts on X11: passive key grabs on the root window (XGrabKey), one per combination of
// NumLock and CapsLock so that the lock keys never stop a shortcut, with detectable auto-repeat.

#include <memory>

#include "common/result.hpp"
#include "platform/escape_grab.hpp"
#include "platform/global_shortcuts.hpp"

namespace platform {

// Connects to $DISPLAY; `handler` runs on a delivery thread of the service's own. The service may
// be dropped from within the handler.
velnor::Result<std::unique_ptr<GlobalShortcuts>> open_x11_global_shortcuts(ShortcutHandler handler);

// The same service, which also takes Escape when asked (with the lock-key variants, alone and with
// Super); `on_escape` runs on the delivery thread, in order with the shortcuts.
velnor::Result<ShortcutService> open_x11_shortcut_service(ShortcutHandler handler, EscapeHandler on_escape);

}  // namespace platform
