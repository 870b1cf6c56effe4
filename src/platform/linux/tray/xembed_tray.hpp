// Kept apart: the X11 headers define macros (Status, None) that clash with the rest of the tray.
#pragma once

namespace platform::indicator {

// A system tray of the older kind (XEmbed) runs on the default screen: the library's fallback icon
// docks into it when there is no status-notifier watcher.
bool xembed_tray_present();

}  // namespace platform::indicator
