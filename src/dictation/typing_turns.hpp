// Typed texts go out one at a time, in the order their recordings ended: the workers of two quick
// recordings run at once, and their keys must neither interleave nor swap places.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace dictation {

class TypingTurns {
  public:
    // At the end of a recording, in the order of the ends.
    std::uint64_t take();
    // Returns once every earlier turn is done.
    void wait(std::uint64_t turn);
    // Typed, or nothing to type: the later turns may go on. Done before its turn came, it does not
    // hold them up either.
    void done(std::uint64_t turn);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> done_early_;
};

// One worker's turn: done when it goes, whatever way the worker ends.
class TypingTurn {
  public:
    TypingTurn(TypingTurns& turns, std::uint64_t turn) : turns_(&turns), turn_(turn) {}
    TypingTurn(const TypingTurn&) = delete;
    TypingTurn& operator=(const TypingTurn&) = delete;
    ~TypingTurn() { turns_->done(turn_); }
    void wait() { turns_->wait(turn_); }

  private:
    TypingTurns* turns_;
    std::uint64_t turn_;
};

}  // namespace dictation
