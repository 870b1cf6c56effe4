#pragma once
// The owner-facing side of the package: registered hotkeys, matched against the listener's events on a
// thread of their own, and queued as HotkeyEvents for the owner to poll.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "keywatch/blocking_set.hpp"
#include "keywatch/expected.hpp"
#include "keywatch/listener.hpp"
#include "keywatch/queue.hpp"
#include "keywatch/types.hpp"
#include "platform/keyboard_tap.hpp"

namespace keywatch {

struct ManagerState {
    std::unordered_map<HotkeyId, Hotkey> hotkeys;
    std::set<HotkeyId> active;   // Pressed sent, Released not yet
    std::set<HotkeyId> chorded;  // of those, Chorded sent
    std::uint32_t next_id = 0;
};

// The matching step of one event: updates `active` and returns the notices in order.
std::vector<HotkeyEvent> process_event(ManagerState& state, const KeyEvent& event);

class HotkeyManager {
  public:
    // Starts the listener (withholding what matches a registered hotkey) and the matching thread.
    static Expected<HotkeyManager> new_with_blocking(const platform::KeyboardTapFactory& tap_factory);

    HotkeyManager(HotkeyManager&&) noexcept = default;
    HotkeyManager& operator=(HotkeyManager&&) = delete;
    ~HotkeyManager();  // stops both threads and waits for them (about 0.2 s at most)

    // `register` is a C++ keyword.
    Expected<HotkeyId> register_hotkey(const Hotkey& hotkey);
    Expected<void> unregister(HotkeyId id);
    std::optional<HotkeyEvent> try_recv();

  private:
    struct Shared {
        std::mutex mutex;
        bool broken = false;  // a matching step failed half-way
        ManagerState state;
    };

    HotkeyManager() = default;
    Expected<HotkeyId> register_locked(const Hotkey& hotkey);
    Expected<void> unregister_locked(HotkeyId id);
    static void event_loop(std::shared_ptr<KeyboardListener> listener,
                           std::shared_ptr<Queue<HotkeyEvent>> events,
                           std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<Shared> shared);

    std::shared_ptr<Queue<HotkeyEvent>> events_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<BlockingSet> blocking_;
    std::thread matcher_;
};

}  // namespace keywatch
