/*
 * Holds the two page commands around insertion: insert_text hides the main window, pauses, then
 * types through type_text, while copy_text hands the text to the clipboard.
 */
#include <chrono>
#include <thread>

#include "inject/inject.hpp"

namespace inject {

velnor::Result<void> insert_text(std::string_view text, const std::function<void()>& minimize_main,
                                 const platform::KeystrokeOpener& open) {
    if (minimize_main) minimize_main();
    // Typed before the focus has moved back, the keystrokes would reach this application's own
    // window.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    return type_text(text, open);
}

velnor::Result<void> copy_text(const std::string& text, platform::Clipboard& clipboard) {
    return clipboard.set_text(text);
}

}  // namespace inject
