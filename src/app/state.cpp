/*
 * Builds the shared application record: make_state creates the capture, speech and cleanup engines
 * and hands them to AppState, which keeps its own references to the capture's shared cells next to
 * the engine itself.
 */
#include "app/state.hpp"

#include "common/text.hpp"

namespace app {

// Only the two exact spellings match after trimming; "right cmd" in lower case or "Right Command"
// do not.
bool is_modifier_only_trigger(std::string_view combo) {
    const std::string_view t = velnor::text::trim(combo);
    return t == "Right \u2318" || t == "Right Cmd";
}

// Members are initialized in declaration order, so the three cells are read from `audio` before
// `audio_engine` moves it; declaring audio_engine earlier would read them from a moved-from
// engine.
AppState::AppState(audio::AudioEngine audio, std::shared_ptr<transcribe::Engine> speech,
                   std::shared_ptr<cleanup::CleanupEngine> cleanup)
    : speech_engine(std::move(speech)),
      cleanup_engine(std::move(cleanup)),
      level_cell(audio.level_cell()),
      capture_lost(audio.lost_cell()),
      journal_failed(audio.journal_failed_cell()),
      audio_engine(std::move(audio)) {}

std::shared_ptr<AppState> make_state(std::unique_ptr<platform::AudioHost> audio_host,
                                     model::Catalog speech_catalog,
                                     const std::optional<std::string>& cleanup_bundle_url) {
    audio::AudioEngine audio(std::move(audio_host));
    auto speech = std::make_shared<transcribe::Engine>(std::move(speech_catalog));
    // With a URL the cleanup engine gets that bundle source; without one, its default constructor.
    auto cleanup = cleanup_bundle_url ? std::make_shared<cleanup::CleanupEngine>(*cleanup_bundle_url)
                                      : std::make_shared<cleanup::CleanupEngine>();
    return std::make_shared<AppState>(std::move(audio), std::move(speech), std::move(cleanup));
}

}  // namespace app
