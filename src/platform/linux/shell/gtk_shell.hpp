// The shell over GTK 3 and WebKitGTK.
#pragma once

#include <memory>

#include "common/result.hpp"
#include "platform/shell.hpp"

namespace platform::gtk {

// Scheme and origin every page is served from.
inline constexpr const char* kScheme = "velnor";
inline constexpr const char* kOrigin = "velnor://app/";

// Largest page message accepted; larger calls are rejected unread. Room for any text the clip history can
// hold (its file is read up to 64 MiB) with the call around it: a clip's Copy hands its whole text over.
inline constexpr std::size_t kMaxMessageBytes = 72u << 20;

// Initialises GTK on the calling thread, which becomes the main thread. Fails when no
// display can be opened.
velnor::Result<std::unique_ptr<Shell>> make_shell(ShellOptions options);

}  // namespace platform::gtk
