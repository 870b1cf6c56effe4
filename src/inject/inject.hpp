#pragma once
// Text insertion: typing a text into the application in front, and the two page commands around it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/clipboard.hpp"
#include "platform/keystrokes.hpp"

namespace inject {

// At most this many characters (Unicode scalar values) go into one synthetic event.
inline constexpr std::size_t batch_characters = 20;

// Types `text` (UTF-8) into the focused application through a connection opened for this call only.
// The empty text succeeds without opening anything. Line breaks ("\r\n", "\r", "\n") are typed as Return.
velnor::Result<void> type_text(std::string_view text, const platform::KeystrokeOpener& open);

// Splits `text` into runs of at most batch_characters scalar values; none for text that is not UTF-8.
std::optional<std::vector<std::string>> split_batches(std::string_view text);

// Command insert_text: minimizes the main window (when it exists: `minimize_main` is empty otherwise;
// it returns once the window is off screen), waits 350 ms for the focus to go back to the previous
// application, then types. Blocks the calling thread throughout.
velnor::Result<void> insert_text(std::string_view text, const std::function<void()>& minimize_main,
                                 const platform::KeystrokeOpener& open);

// Command copy_text: the text replaces the clipboard's content.
velnor::Result<void> copy_text(const std::string& text, platform::Clipboard& clipboard);

}  // namespace inject
