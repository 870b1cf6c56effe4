#pragma once
// Global shortcuts on X11: passive key grabs on the root window (XGrabKey), one per combination of
// NumLock and CapsLock so that the lock keys never stop a shortcut, with detectable auto-repeat.

#include <memory>

#include "common/result.hpp"
#include "platform/global_shortcuts.hpp"

namespace platform {

// Connects to $DISPLAY; `handler` runs on a delivery thread of the service's own. The service may
// be dropped from within the handler.
velnor::Result<std::unique_ptr<GlobalShortcuts>> open_x11_global_shortcuts(ShortcutHandler handler);

}  // namespace platform
