#include "keywatch/listener_state.hpp"

#include <array>

#include "keywatch/keycode.hpp"

namespace keywatch {
namespace {

using platform::TapEventType;
namespace flag = platform::tap_flag;
namespace code = platform::tap_code;

struct ModifierCode {
    std::int64_t keycode;
    std::uint32_t bit;
};

constexpr std::array<ModifierCode, 9> modifier_codes{{
    {code::command_right, Modifiers::cmd_right},
    {code::command_left, Modifiers::cmd_left},
    {code::shift_left, Modifiers::shift_left},
    {code::option_left, Modifiers::opt_left},
    {code::control_left, Modifiers::ctrl_left},
    {code::shift_right, Modifiers::shift_right},
    {code::option_right, Modifiers::opt_right},
    {code::control_right, Modifiers::ctrl_right},
    {code::function, Modifiers::fn},
}};

struct FlagKind {
    std::uint64_t flag;
    std::uint32_t bits;
    std::uint32_t left;
};

// Order in which the flags are brought in line.
constexpr std::array<FlagKind, 4> flag_kinds{{
    {flag::control, Modifiers::ctrl, Modifiers::ctrl_left},
    {flag::shift, Modifiers::shift, Modifiers::shift_left},
    {flag::command, Modifiers::cmd, Modifiers::cmd_left},
    {flag::option, Modifiers::opt, Modifiers::opt_left},
}};

// The flag and both bits of the kind a modifier bit belongs to.
FlagKind kind_of(std::uint32_t bit) {
    for (const FlagKind& kind : flag_kinds) {
        if ((kind.bits & bit) != 0) return kind;
    }
    return {flag::function, Modifiers::fn, Modifiers::fn};
}

std::optional<std::uint32_t> modifier_bit(std::int64_t keycode) {
    for (const ModifierCode& entry : modifier_codes) {
        if (entry.keycode == keycode) return entry.bit;
    }
    return std::nullopt;
}

// The key an other-button event stands for; none for buttons the listener does not report.
std::optional<Key> other_button_key(std::int64_t button) {
    switch (button) {
        case 2:
            return Key::MouseMiddle;
        case 3:
            return Key::MouseX1;
        case 4:
            return Key::MouseX2;
        default:
            return std::nullopt;
    }
}

}  // namespace

ListenerState::ListenerState(std::shared_ptr<Queue<KeyEvent>> sender, std::shared_ptr<BlockingSet> blocking)
    : sender_(std::move(sender)), blocking_(std::move(blocking)) {}

// The last share of the state goes with the tap: the manager then learns that no more events come.
ListenerState::~ListenerState() {
    sender_->close();
}

Modifiers ListenerState::tracked() const {
    std::lock_guard lock(mutex_);
    return modifiers_;
}

bool ListenerState::should_block(Modifiers held, std::optional<Key> key) const {
    return blocking_ && blocking_->should_block(held, key);
}

bool ListenerState::handle(const platform::TapEvent& event) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
        return judge(event);
    } catch (...) {
        // A failure half-way leaves the tracked state unknown; from now on every event passes untouched.
        broken_ = true;
        return false;
    }
}

void ListenerState::reconcile(std::uint64_t flags) {
    for (const FlagKind& kind : flag_kinds) {
        if ((flags & kind.flag) == 0) modifiers_.bits &= ~kind.bits;
    }
    for (const FlagKind& kind : flag_kinds) {
        if ((flags & kind.flag) != 0 && !modifiers_.has(kind.bits)) modifiers_.bits |= kind.left;
    }
}

void ListenerState::send(Modifiers modifiers, bool down, std::optional<Key> key) {
    // A manager that is gone only means nobody listens; the event is still judged.
    (void)sender_->send(KeyEvent{modifiers, down, key});
}

// The held modifiers as reported: fn as the event's flags tell it, the others as tracked.
Modifiers ListenerState::reported(const platform::TapEvent& event) const {
    const bool fn_flag = (event.flags & flag::function) != 0;
    return Modifiers{(modifiers_.bits & ~Modifiers::fn) | (fn_flag ? Modifiers::fn : 0)};
}

// A modifier key went down or up, or caps lock toggled: the event names the key, and its flags hold
// the state after the change.
bool ListenerState::judge_flags_changed(const platform::TapEvent& event) {
    const std::int64_t keycode = event.keycode & 0xFFFF;
    if (const auto bit = modifier_bit(keycode)) {
        // No key of the kind is held after this: a release, also of a key never seen going down (held
        // before the start, or pressed where nothing reports it). Taken for a press, it would leave the
        // bit set and no hotkey matching until some other event cleared it.
        const auto kind = kind_of(*bit);
        const bool down = (event.flags & kind.flag) != 0 && !modifiers_.has(*bit);
        if (down) {
            modifiers_.bits |= *bit;
        } else if ((event.flags & kind.flag) != 0) {
            modifiers_.bits &= ~*bit;
        } else {
            modifiers_.bits &= ~kind.bits;
        }
        reconcile(event.flags);
        const bool block = down && should_block(reported(event), std::nullopt);
        send(reported(event), down, std::nullopt);
        return block;
    }
    if (const auto key = keycode_to_key(keycode)) {
        const bool block = should_block(reported(event), key);
        send(reported(event), (event.flags & flag::caps_lock) != 0, key);
        return block;
    }
    return false;
}

bool ListenerState::judge_key(const platform::TapEvent& event) {
    const bool fn_flag = (event.flags & flag::function) != 0;
    const auto key = keycode_to_key(event.keycode);
    if (fn_flag && !key) return false;
    const bool block = should_block(reported(event), key);
    send(reported(event), event.type == TapEventType::KeyDown, key);
    return block;
}

bool ListenerState::judge(const platform::TapEvent& event) {
    if (event.type == TapEventType::FlagsChanged) return judge_flags_changed(event);

    reconcile(event.flags);
    switch (event.type) {
        case TapEventType::DisabledByTimeout:
        case TapEventType::DisabledByUserInput:
            reconcile(event.source_flags);
            return false;
        case TapEventType::LeftMouseDown:
        case TapEventType::LeftMouseUp:
            if (!reported(event).empty())
                send(reported(event), event.type == TapEventType::LeftMouseDown, Key::MouseLeft);
            return false;
        case TapEventType::RightMouseDown:
        case TapEventType::RightMouseUp:
            if (!reported(event).empty())
                send(reported(event), event.type == TapEventType::RightMouseDown, Key::MouseRight);
            return false;
        case TapEventType::OtherMouseDown:
        case TapEventType::OtherMouseUp:
            if (const auto key = other_button_key(event.button))
                send(reported(event), event.type == TapEventType::OtherMouseDown, key);
            return false;
        case TapEventType::KeyDown:
        case TapEventType::KeyUp:
            return judge_key(event);
        default:
            return false;
    }
}

}  // namespace keywatch
