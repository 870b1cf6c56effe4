#pragma once
// The listener's judgement of single events: tracks which modifier keys are held (left and right apart,
// which the event flags alone cannot tell), reports each event as a KeyEvent and decides whether it is
// withheld. Runs on the tap's thread, synchronously on the input path of the whole desktop.

#include <memory>
#include <mutex>
#include <optional>

#include "keywatch/blocking_set.hpp"
#include "keywatch/queue.hpp"
#include "keywatch/types.hpp"
#include "platform/keyboard_tap.hpp"

namespace keywatch {

class ListenerState {
  public:
    ListenerState(std::shared_ptr<Queue<KeyEvent>> sender, std::shared_ptr<BlockingSet> blocking);
    ~ListenerState();
    ListenerState(const ListenerState&) = delete;
    ListenerState& operator=(const ListenerState&) = delete;

    // True when the event is to be withheld from applications.
    bool handle(const platform::TapEvent& event);

    bool should_block(Modifiers held, std::optional<Key> key) const;

    Modifiers tracked() const;

  private:
    bool judge(const platform::TapEvent& event);
    bool judge_flags_changed(const platform::TapEvent& event);
    bool judge_key(const platform::TapEvent& event);
    Modifiers reported(const platform::TapEvent& event) const;
    void reconcile(std::uint64_t flags);
    void send(Modifiers modifiers, bool down, std::optional<Key> key);

    std::shared_ptr<Queue<KeyEvent>> sender_;
    std::shared_ptr<BlockingSet> blocking_;
    mutable std::mutex mutex_;
    bool broken_ = false;
    Modifiers modifiers_;
};

}  // namespace keywatch
