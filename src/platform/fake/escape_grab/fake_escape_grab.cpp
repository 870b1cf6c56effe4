/*
 * Tracks Escape in memory. take fails once with the text given to refuse_next_take and then
 * succeeds again. times_taken counts only changes from given back to taken, so repeated takes
 * count once. press runs the handler only while Escape is taken.
 */
#include "platform/fake/escape_grab/fake_escape_grab.hpp"

namespace platform::fake {

velnor::Result<void> FakeEscapeGrab::take() {
    std::lock_guard lock(mutex_);
    if (refusal_) {
        std::string text = std::move(*refusal_);
        refusal_.reset();
        return velnor::Result<void>::err(std::move(text));
    }
    if (!taken_) ++times_taken_;
    taken_ = true;
    return velnor::Result<void>::ok();
}

void FakeEscapeGrab::give_back() {
    std::lock_guard lock(mutex_);
    taken_ = false;
}

void FakeEscapeGrab::refuse_next_take(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
}

bool FakeEscapeGrab::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

int FakeEscapeGrab::times_taken() const {
    std::lock_guard lock(mutex_);
    return times_taken_;
}

bool FakeEscapeGrab::press() {
    {
        std::lock_guard lock(mutex_);
        if (!taken_) return false;
    }
    // The handler runs outside the lock, so it may call take or give_back itself.
    if (handler_) handler_();
    return true;
}

}  // namespace platform::fake
