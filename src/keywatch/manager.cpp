/*
 * Runs hotkey matching. A thread started by new_with_blocking pulls KeyEvents from the listener's
 * queue, passes each to process_event under the shared mutex, and queues the resulting
 * HotkeyEvents for try_recv. register_hotkey and unregister change the same ManagerState under
 * that mutex and update the BlockingSet, then wait outside the lock for the tap to apply the
 * change. A failure in matching or in the thread sets the broken flag. After that, register and
 * unregister fail with LockBroken and the loop skips every event.
 */
#include "keywatch/manager.hpp"

#include <chrono>

#include "common/thread.hpp"

namespace keywatch {
namespace {

// Each receive waits at most this long, so the loop notices running_ being cleared within about
// this time.
constexpr std::chrono::milliseconds key_event_wait{100};
// How long register and unregister wait for the tap to withhold (or stop withholding) the keys.
constexpr std::chrono::milliseconds grab_wait{500};

// True when both have no key or both name the same key. A modifier-only hotkey therefore agrees
// only with events that carry no key.
bool keys_agree(const Hotkey& hotkey, const KeyEvent& event) {
    return hotkey.key == event.key;
}

// A key of the keyboard that is no modifier: Caps Lock locks, and the mouse buttons only point.
bool chords(std::optional<Key> key) {
    // An event with no key, meaning a modifier change, is never a chord.
    if (!key) return false;
    switch (*key) {
        case Key::CapsLock:
        case Key::MouseLeft:
        case Key::MouseRight:
        case Key::MouseMiddle:
        case Key::MouseX1:
        case Key::MouseX2:
            return false;
        default:
            return true;
    }
}

}  // namespace

void HotkeyManager::event_loop(std::shared_ptr<KeyboardListener> listener,
                               std::shared_ptr<Queue<HotkeyEvent>> events,
                               std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<Shared> shared) {
    // This acquire load pairs with the release store in the destructor.
    while (running->load(std::memory_order_acquire)) {
        KeyEvent event;
        const auto wait = listener->events().recv_for(key_event_wait, event);
        if (wait == Queue<KeyEvent>::Wait::TimedOut) continue;
        // Closed comes once the tap's state is gone and the queue is drained, and the thread then
        // ends on its own.
        if (wait == Queue<KeyEvent>::Wait::Closed) return;

        std::lock_guard lock(shared->mutex);
        // The state may be half-updated after a failure, so each event from then on is dropped.
        if (shared->broken) continue;
        try {
            for (const HotkeyEvent& notice : process_event(shared->state, event)) {
                // A false send means the receiver was dropped by the destructor, so the thread
                // ends.
                if (!events->send(notice)) return;
            }
        } catch (...) {
            shared->broken = true;
        }
    }
}

// On a key-down, each inactive hotkey whose modifiers match and whose key agrees becomes Pressed.
// A modifier-only hotkey that is already active treats a non-modifier key as a chord, reported
// once until its release. For example, with Cmd held and a Cmd hotkey active, pressing A sends
// Chorded, and a second key sends nothing more.
std::vector<HotkeyEvent> process_event(ManagerState& state, const KeyEvent& event) {
    std::vector<HotkeyEvent> notices;
    if (event.is_key_down) {
        for (const auto& [id, hotkey] : state.hotkeys) {
            if (Modifiers::matches(hotkey.modifiers, event.modifiers) && keys_agree(hotkey, event) &&
                !state.active.contains(id)) {
                state.active.insert(id);
                notices.push_back({id, HotkeyState::Pressed});
            } else if (!hotkey.key && !hotkey.modifiers.empty() && chords(event.key) &&
                       state.active.contains(id) && state.chorded.insert(id).second) {
                notices.push_back({id, HotkeyState::Chorded});
            }
        }
        return notices;
    }
    for (const auto& [id, hotkey] : state.hotkeys) {
        if (!state.active.contains(id)) continue;
        // A key hotkey ends when its key goes up, or when a keyless event leaves its modifiers
        // unmatched. A modifier-only hotkey ends on any keyless up event. For example, with Cmd+A
        // held, releasing Cmd sends a keyless up event that no longer matches, so Released comes
        // before A goes up.
        const bool released = hotkey.key
                                  ? (event.key == hotkey.key ||
                                     (!event.key && !Modifiers::matches(hotkey.modifiers, event.modifiers)))
                                  : !event.key;
        if (released) {
            state.active.erase(id);
            state.chorded.erase(id);
            notices.push_back({id, HotkeyState::Released});
        }
    }
    return notices;
}

Expected<HotkeyManager> HotkeyManager::new_with_blocking(const platform::KeyboardTapFactory& tap_factory) {
    auto blocking = std::make_shared<BlockingSet>();
    auto listener = KeyboardListener::spawn(blocking, tap_factory);
    // The listener's error is passed on unchanged.
    if (!listener) return listener.error();

    HotkeyManager manager;
    manager.events_ = std::make_shared<Queue<HotkeyEvent>>();
    manager.shared_ = std::make_shared<Shared>();
    manager.running_ = std::make_shared<std::atomic<bool>>(true);
    manager.blocking_ = blocking;
    // The thread alone owns the listener, so the listener is destroyed, stopping the tap, when
    // event_loop returns.
    manager.matcher_ = velnor::spawn_thread(
        "", {.area = "modkey",
             .what = "hotkey matcher",
             .body =
                 [listener = std::make_shared<KeyboardListener>(std::move(listener.value())),
                  events = manager.events_, running = manager.running_, shared = manager.shared_]() mutable {
                     event_loop(std::move(listener), std::move(events), std::move(running),
                                std::move(shared));
                 },
             // As when matching fails: the manager answers every call with its error from now on.
             .on_failure =
                 [shared = manager.shared_](const std::string&) {
                     std::lock_guard lock(shared->mutex);
                     shared->broken = true;
                 }});
    return manager;
}

HotkeyManager::~HotkeyManager() {
    // A moved-from manager has no thread and nothing to stop.
    if (!matcher_.joinable()) return;
    // Clearing the flag ends the loop within one receive wait. Dropping the receiver makes any
    // send in progress fail, so the loop returns at once.
    running_->store(false, std::memory_order_release);
    events_->drop_receiver();
    matcher_.join();
}

Expected<HotkeyId> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
    auto id = register_locked(hotkey);
    // Outside the locks: the tap confirms on its own thread, which may need the blocking set meanwhile.
    if (id) blocking_->wait_applied(grab_wait);
    return id;
}

Expected<HotkeyId> HotkeyManager::register_locked(const Hotkey& hotkey) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->broken) return Error(ErrorKind::LockBroken);
    ManagerState& state = shared_->state;
    for (const auto& [id, existing] : state.hotkeys) {
        if (existing == hotkey) {
            // Registering an equal hotkey a second time is refused, and the error names the
            // earlier id.
            return Error(ErrorKind::AlreadyRegistered, to_string(hotkey) + " (id: " + to_string(id) + ")");
        }
    }
    const HotkeyId id{state.next_id};
    state.hotkeys.emplace(id, hotkey);
    state.next_id += 1;  // wraps at 2^32
    blocking_->add(hotkey);
    return id;
}

Expected<void> HotkeyManager::unregister(HotkeyId id) {
    auto done = unregister_locked(id);
    // As in register_hotkey, the wait happens only on success and after the mutex is released.
    if (done) blocking_->wait_applied(grab_wait);
    return done;
}

Expected<void> HotkeyManager::unregister_locked(HotkeyId id) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->broken) return Error(ErrorKind::LockBroken);
    auto found = shared_->state.hotkeys.find(id);
    if (found == shared_->state.hotkeys.end()) return Error::hotkey_not_found(id);
    // The hotkey is copied out because the map entry is gone once erase returns.
    const Hotkey removed = found->second;
    shared_->state.hotkeys.erase(found);
    blocking_->remove(removed);
    return {};
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() {
    // Null only in a moved-from manager, which then reports nothing.
    if (!events_) return std::nullopt;
    return events_->try_recv();
}

}  // namespace keywatch
