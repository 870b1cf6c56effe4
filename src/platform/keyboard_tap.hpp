#pragma once
// A system-wide keyboard and mouse-button event source that may withhold events from applications.
//
// Backends translate their native events into TapEvent, whose numbering (event types, key codes,
// flag masks) is the listener's own and independent of any window system.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class TapEventType : std::uint32_t {
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    OtherMouseDown = 25,
    OtherMouseUp = 26,
    // The source lost track of the input state for a while (events may have been missed).
    DisabledByTimeout = 0xFFFFFFFE,
    DisabledByUserInput = 0xFFFFFFFF,
};

// Modifier state carried in TapEvent::flags.
namespace tap_flag {
inline constexpr std::uint64_t caps_lock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t function = 0x800000;
}  // namespace tap_flag

// Key codes of the modifier keys (the rest of the code space is the listener's key table).
namespace tap_code {
inline constexpr std::int64_t command_right = 0x36;
inline constexpr std::int64_t command_left = 0x37;
inline constexpr std::int64_t shift_left = 0x38;
inline constexpr std::int64_t caps_lock = 0x39;
inline constexpr std::int64_t option_left = 0x3A;
inline constexpr std::int64_t control_left = 0x3B;
inline constexpr std::int64_t shift_right = 0x3C;
inline constexpr std::int64_t option_right = 0x3D;
inline constexpr std::int64_t control_right = 0x3E;
inline constexpr std::int64_t function = 0x3F;
// A key the table does not know.
inline constexpr std::int64_t unknown = 0xFF;
}  // namespace tap_code

struct TapEvent {
    TapEventType type = TapEventType::KeyDown;
    std::int64_t keycode = 0;  // key and flags-changed events
    std::uint64_t flags = 0;   // modifier state at this event
    std::int64_t button = 0;   // other-mouse events: 2 middle, 3 and 4 the side buttons
    // Disabled notices only: the modifier state of all input sources combined, read when the notice was made.
    std::uint64_t source_flags = 0;
};

struct TapHooks {
    // Runs on the tap's own thread for every event; true withholds the event from applications.
    std::function<bool(const TapEvent&)> on_event;
    // Called by the tap once the codes of refresh_withheld(codes, generation) are in effect.
    std::function<void(std::uint64_t generation)> withheld_applied;
};

class KeyboardTap {
  public:
    virtual ~KeyboardTap() = default;  // stops the tap and waits for its thread
    // From now on, presses of these key codes must be judged before any application sees them. Never
    // waits and takes no lock of the caller's; the tap confirms through withheld_applied.
    virtual void refresh_withheld(std::vector<std::int64_t> codes, std::uint64_t generation) = 0;
};

enum class TapFailure { NoFailure, PermissionDenied, Failed };

struct TapStart {
    std::unique_ptr<KeyboardTap> tap;  // set when the tap runs
    TapFailure failure = TapFailure::NoFailure;
    std::string text;  // for Failed
};

// Starts a tap; returns once it runs or failed. When its source ends (the display went away), the tap's
// thread destroys the hooks, so whatever they own is released.
using KeyboardTapFactory = std::function<TapStart(TapHooks)>;

}  // namespace platform
