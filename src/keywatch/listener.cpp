/*
 * Starts a keyboard tap whose event hook feeds a ListenerState. It wires the tap to a BlockingSet
 * so that each change to the set's hotkeys becomes a list of key codes for the tap to withhold.
 * spawn leaves the tap holding the only references to the state and to an Attachment, so when the
 * tap drops its hooks the state closes the event queue and the Attachment unhooks the set's change
 * callback. stop undoes the wiring in order: it unhooks the callback, destroys the tap, then drops
 * the queue's receiver.
 */
#include "keywatch/listener.hpp"

#include <algorithm>
#include <array>

#include "keywatch/keycode.hpp"
#include "keywatch/listener_state.hpp"

namespace keywatch {
namespace {

namespace code = platform::tap_code;

// The codes of one modifier kind. fn has a single key, so its code appears twice and the later
// deduplication keeps one copy.
struct KindCodes {
    std::uint32_t bits;
    std::array<std::int64_t, 2> codes;
};

constexpr std::array<KindCodes, 5> kind_codes{{
    {Modifiers::cmd, {code::command_left, code::command_right}},
    {Modifiers::shift, {code::shift_left, code::shift_right}},
    {Modifiers::ctrl, {code::control_left, code::control_right}},
    {Modifiers::opt, {code::option_left, code::option_right}},
    {Modifiers::fn, {code::function, code::function}},
}};

}  // namespace

// A hotkey with a key contributes every code of that key. A modifier-only hotkey contributes the
// codes of each kind it names.
std::vector<std::int64_t> withheld_codes(const std::vector<Hotkey>& hotkeys) {
    std::vector<std::int64_t> codes;
    for (const Hotkey& hotkey : hotkeys) {
        if (hotkey.key) {
            const auto of_key = keycodes_of(*hotkey.key);
            codes.insert(codes.end(), of_key.begin(), of_key.end());
            continue;
        }
        // A modifier-only hotkey is completed by pressing any key of a kind it names (the other key of
        // the kind may already be held).
        for (const KindCodes& kind : kind_codes) {
            if (hotkey.modifiers.has(kind.bits))
                codes.insert(codes.end(), kind.codes.begin(), kind.codes.end());
        }
    }
    // Sorting and deduplicating means two hotkeys on the same key, or fn's doubled code, give one
    // entry.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

namespace {

// Lives as long as the tap's hooks: a tap that ends on its own no longer holds up wait_applied.
struct Attachment {
    // Null when the listener was spawned without a blocking set.
    std::shared_ptr<BlockingSet> blocking;
    // Runs when the tap releases its hooks. From then on the set no longer calls into that tap.
    ~Attachment() {
        if (blocking) blocking->set_on_change(nullptr);
    }
};

}  // namespace

Expected<KeyboardListener> KeyboardListener::spawn(std::shared_ptr<BlockingSet> blocking,
                                                   const platform::KeyboardTapFactory& tap_factory) {
    auto events = std::make_shared<Queue<KeyEvent>>();
    auto state = std::make_shared<ListenerState>(events, blocking);
    auto attachment = std::make_shared<Attachment>(Attachment{blocking});
    platform::TapHooks hooks;
    // Runs on the tap's thread. The returned bool tells the tap whether to withhold the event.
    hooks.on_event = [state](const platform::TapEvent& event) { return state->handle(event); };
    hooks.withheld_applied = [attachment](std::uint64_t generation) {
        if (attachment->blocking) attachment->blocking->mark_applied(generation);
    };
    state.reset();  // the tap's hooks hold the only shares from here on
    attachment.reset();

    platform::TapStart start = tap_factory(std::move(hooks));
    switch (start.failure) {
        case platform::TapFailure::PermissionDenied:
            return Error(ErrorKind::PermissionDenied);
        case platform::TapFailure::Failed:
            return Error(ErrorKind::EventTapFailed, start.text);
        case platform::TapFailure::NoFailure:
            break;
    }
    // A start that reports no failure but also brings no tap is treated as an event-tap failure
    // with a fixed text.
    if (!start.tap) return Error(ErrorKind::EventTapFailed, "Event tap thread terminated unexpectedly");
    // The callback is installed only once the tap exists. It keeps a raw pointer, which stays
    // usable because stop() clears the callback before destroying the tap.
    if (blocking) {
        platform::KeyboardTap* tap = start.tap.get();
        blocking->set_on_change([tap](const std::vector<Hotkey>& hotkeys, std::uint64_t generation) {
            tap->refresh_withheld(withheld_codes(hotkeys), generation);
        });
    }
    return KeyboardListener(std::move(events), std::move(blocking), std::move(start.tap));
}

KeyboardListener::KeyboardListener(std::shared_ptr<Queue<KeyEvent>> events,
                                   std::shared_ptr<BlockingSet> blocking,
                                   std::unique_ptr<platform::KeyboardTap> tap)
    : events_(std::move(events)), blocking_(std::move(blocking)), tap_(std::move(tap)) {}

// The current tap is stopped before taking over the other's. The moved-from listener is left with
// null members, so its own stop() returns at once.
KeyboardListener& KeyboardListener::operator=(KeyboardListener&& other) noexcept {
    if (this != &other) {
        stop();
        events_ = std::move(other.events_);
        blocking_ = std::move(other.blocking_);
        tap_ = std::move(other.tap_);
    }
    return *this;
}

KeyboardListener::~KeyboardListener() {
    stop();
}

void KeyboardListener::stop() {
    if (!tap_) return;
    // The set must not reach a tap that is being destroyed.
    if (blocking_) blocking_->set_on_change(nullptr);
    tap_.reset();
    // Dropping the receiver empties any queued events, and every later send reports false.
    if (events_) events_->drop_receiver();
}

}  // namespace keywatch
