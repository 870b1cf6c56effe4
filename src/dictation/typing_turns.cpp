/*
 * Turns are numbered from zero, and serving_ moves forward only over an unbroken run of finished
 * turns, waking every waiter each time.
 */
#include "dictation/typing_turns.hpp"

namespace dictation {

std::uint64_t TypingTurns::take() {
    std::lock_guard lock(mutex_);
    return next_++;
}

void TypingTurns::wait(std::uint64_t turn) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return serving_ >= turn; });
}

void TypingTurns::done(std::uint64_t turn) {
    {
        std::lock_guard lock(mutex_);
        // A turn already passed is ignored, so a repeated done changes nothing.
        if (turn < serving_) return;
        done_early_.insert(turn);
        while (done_early_.erase(serving_) != 0) ++serving_;
    }
    changed_.notify_all();
}

}  // namespace dictation
