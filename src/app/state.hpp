// The one process-wide record of the running application. Created once before the shell is
// built; every command, thread and shell callback reaches it through the application handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio.hpp"
#include "cleanup/cleanup.hpp"
#include "common/guarded.hpp"
#include "platform/audio_device.hpp"
#include "platform/global_shortcuts.hpp"
#include "store/clips.hpp"
#include "transcribe/transcribe.hpp"

namespace app {

// The modifier-only dictation trigger: enabled 1 with the listener's modifier bits.
struct ModKey {
    std::uint32_t enabled = 0;
    std::uint32_t modifiers = 0;
    bool operator==(const ModKey&) const = default;
};

// The listener's bit for the right Command key (Super_R here) pressed alone.
inline constexpr std::uint32_t kRightCommandBit = 0x20;

// "Right ⌘" or "Right Cmd", white space around it ignored: the trigger the listener serves.
bool is_modifier_only_trigger(std::string_view combo);

// Fields are never replaced: each changes only through its own lock or atomic, and no code
// takes one of these locks while holding another.
struct AppState {
    AppState(audio::AudioEngine audio, std::shared_ptr<transcribe::Engine> speech,
             std::shared_ptr<cleanup::CleanupEngine> cleanup);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::shared_ptr<transcribe::Engine> speech_engine;
    const std::shared_ptr<cleanup::CleanupEngine> cleanup_engine;
    // The very cell the capture side writes: a second reference, not a copy.
    const audio::LevelCell level_cell;
    // Likewise the capture's: whether the recording in progress has lost its microphone, and whether its
    // journal has stopped taking the audio.
    const audio::FlagCell capture_lost;
    const audio::FlagCell journal_failed;
    // Held across the whole stop exchange with the capture thread.
    velnor::Guarded<audio::AudioEngine> audio_engine;
    velnor::Guarded<std::optional<std::string>> front_app;
    // Held while the whole history is written to the clip file.
    store::ClipList clips;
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

// In this order: the capture engine over `audio_host` (its thread starts here), the empty speech
// engine for the model files of `speech_catalog`, the empty cleanup engine (its bundle from
// `cleanup_bundle_url`, the maker's host when unset), then the record.
std::shared_ptr<AppState> make_state(std::unique_ptr<platform::AudioHost> audio_host,
                                     model::Catalog speech_catalog = model::default_catalog(),
                                     const std::optional<std::string>& cleanup_bundle_url = std::nullopt);

}  // namespace app
