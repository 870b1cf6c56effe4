// The one process-wide record of the running application. Created once before the shell is
// built; every command, thread and shell callback reaches it through the application handle.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "platform/global_shortcuts.hpp"

namespace app {

// The modifier-only dictation trigger: enabled 1 with the listener's modifier bits.
struct ModKey {
    std::uint32_t enabled = 0;
    std::uint32_t modifiers = 0;
    bool operator==(const ModKey&) const = default;
};

// The listener's bit for the right Command key (Super_R here) pressed alone.
inline constexpr std::uint32_t kRightCommandBit = 0x20;

// The input level 0..1 as the bits of an f32, shared with the capture side without a copy.
using LevelCell = std::atomic<std::uint32_t>;

inline float read_level(const LevelCell& cell) {
    return std::bit_cast<float>(cell.load());
}
inline void store_level(LevelCell& cell, float level) {
    cell.store(std::bit_cast<std::uint32_t>(level));
}

// Fields are never replaced: each changes only through its own lock or atomic, and no code
// takes one of these locks while holding another.
struct AppState {
    explicit AppState(std::shared_ptr<LevelCell> level) : level_cell(std::move(level)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::shared_ptr<LevelCell> level_cell;
    velnor::Guarded<std::optional<std::string>> front_app;
    // Registered with the global-shortcut service; absent while none is.
    velnor::Guarded<std::optional<platform::HotkeyCombo>> dictation_combo;
    velnor::Guarded<std::optional<platform::HotkeyCombo>> assistant_combo;
    velnor::Guarded<ModKey> modkey;
    std::atomic<std::uint32_t> recording_seq{0};  // wraps; compared for equality only
    velnor::Guarded<bool> assistant_mode;
    std::atomic<bool> is_recording{false};
    std::atomic<bool> key_held{false};
    std::atomic<bool> toggle_mode{false};
    std::atomic<bool> modkey_running{false};
    std::atomic<bool> importing{false};
};

// Builds the record with its initial values around the capture side's level cell.
std::shared_ptr<AppState> make_state(std::shared_ptr<LevelCell> level_cell);

}  // namespace app
