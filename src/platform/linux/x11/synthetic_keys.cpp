#include "platform/linux/x11/synthetic_keys.hpp"

#include <algorithm>

namespace platform::x11 {
namespace {

// Far longer than the server takes to pass an event on, even on a loaded machine.
constexpr auto kept_for = std::chrono::seconds(5);
// A typed text that never comes back must not grow the list without end.
constexpr std::size_t most_kept = 4096;

}  // namespace

void SyntheticKeys::sent(int keycode, bool press) {
    std::lock_guard lock(mutex_);
    if (sent_.size() == most_kept) sent_.pop_front();
    sent_.push_back({keycode, press, Clock::now()});
}

bool SyntheticKeys::take(int keycode, bool press) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    while (!sent_.empty() && now - sent_.front().at > kept_for) sent_.pop_front();
    const auto found = std::find_if(sent_.begin(), sent_.end(),
                                    [&](const Sent& s) { return s.keycode == keycode && s.press == press; });
    if (found == sent_.end()) return false;
    // The server handles one client's requests in order: what was sent before this and has not come
    // back never will.
    sent_.erase(sent_.begin(), found + 1);
    return true;
}

}  // namespace platform::x11
