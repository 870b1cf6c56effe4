// The recording state machine of dictation: start on a trigger, stop on release or second press, a worker
// per finished recording that turns the samples into a clip, and the HUD's phases around it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "dictation/typing_turns.hpp"
#include "platform/escape_grab.hpp"
#include "platform/shell.hpp"
#include "store/clips.hpp"
#include "store/wav.hpp"
#include "transcribe/model_state.hpp"

namespace dictation {

inline constexpr const char* kNoMicrophoneText =
    "No microphone access. Turn it on in System Settings → Privacy & Security → Microphone, then try again.";
inline constexpr const char* kDownloadingText =
    "velnor is downloading the transcription model — try again once it's ready.";
inline constexpr const char* kLoadingText = "velnor is still loading the model — try again in a moment.";
inline constexpr const char* kFailedText = "Transcription model failed to load. Check the model files.";

// The flags of the application state this flow arbitrates with.
struct Flags {
    std::atomic<bool>& is_recording;
    std::atomic<std::uint32_t>& recording_seq;
    velnor::Guarded<bool>& assistant_mode;
    velnor::Guarded<std::optional<std::string>>& front_app;
};

// Everything else a recording reaches. The capture calls run under the audio engine's lock, which the
// composition holds across the whole stop exchange.
struct Services {
    platform::Shell* shell = nullptr;
    // Escape, taken from the focused program while the HUD shows a dictation; none leaves it there.
    platform::EscapeGrab* escape = nullptr;
    std::function<std::string()> mic_status;
    // Starts the capture with its journal, appending what it captures to `feed` when given.
    std::function<void(std::optional<audio::JournalTarget> journal,
                       std::shared_ptr<audio::RecordingFeed> feed)>
        start_capture;
    // Ends it: what the feed's reader has not taken (the whole recording without a feed).
    std::function<std::vector<float>()> stop_capture;
    std::function<float()> level;          // the capture side's level cell, read without a lock
    std::function<bool()> capture_lost;    // likewise whether the capture has lost its microphone
    std::function<bool()> journal_failed;  // and whether its journal has stopped taking the audio
    std::function<std::optional<std::string>()> frontmost_app;
    std::function<transcribe::ModelState()> model_state;
    std::function<std::string(std::vector<float>)> transcribe;
    std::function<bool()> cleanup_enabled;  // the setting, read afresh
    std::function<std::string(std::string)> maybe_clean;
    std::function<std::optional<std::filesystem::path>()> data_dir;
    store::ClipList* clips = nullptr;
    // Puts a recording's WAV file, written as it was spoken, in place; none keeps no WAV files.
    std::function<velnor::Status(store::WavWriter& wav)> save_wav;
    std::function<void(std::string_view event)> usage_event;
    std::function<velnor::Status(const std::string& text)> type_text;
    // The worker of a spoken question; recordings reach it only with the assistant switch on.
    std::function<void(std::vector<float> samples, std::uint32_t recording)> assistant_worker;
    // Kept alive as long as the flow: what the flags point into.
    std::shared_ptr<const void> anchor;
};

struct Timings {
    std::chrono::milliseconds level_period{33};
    std::chrono::milliseconds hud_hide_delay{270};
    std::chrono::milliseconds type_delay{280};
    // How long the HUD stays to say that a finished recording did not reach the disk.
    std::chrono::milliseconds not_kept_notice{4000};
};

// The level as the `level` event's payload: the shortest text that reads back as the same f32.
std::string level_json(float level);

// The clip a worker stores for a finished recording (before the WAV is written).
struct WorkerOutcome {
    std::string text;
    std::optional<std::string> raw;
    bool empty = true;
    // The recording is kept as a WAV file: a transcript, or speech made before the model was ready.
    bool keep_audio = false;
};

class LiveRecording;

// What names one recording on disk: the clip id (and time) taken when it starts, and its journal
// (none without a data directory); and what is kept of its audio as it is spoken.
struct RecordingFiles {
    store::ClipStamp stamp;
    std::optional<std::filesystem::path> journal;
    std::shared_ptr<LiveRecording> live;
};

class Dictation : public std::enable_shared_from_this<Dictation> {
  public:
    static std::shared_ptr<Dictation> create(Flags flags, Services services, Timings timings = {});

    void begin_recording(bool assistant);
    void end_recording();
    void cancel_dictation();
    // Escape pressed while the HUD shows a dictation: its recording is cancelled as by cancel_dictation;
    // once it is being transcribed, the dictation is dropped (no clip, nothing typed), unless its worker
    // has already made the clip.
    void cancel_shown();

    // With `kept`, the hide waits for its answer: a recording that did not reach the disk keeps the HUD,
    // which says so, for the notice's time before it goes.
    void dismiss_hud(std::uint32_t recording, std::shared_future<bool> kept = {});
    void hide_hud();
    void emit_phase(std::string_view word);
    void notify_main(std::string_view event);

    // The body of one dictation worker, on the calling thread (end_recording starts it on its own thread).
    // `files` names the recording: its clip id, taken at its start, and its journal, which is removed only
    // once the clip and its WAV file are on disk; `rest` is what the capture's stop answered. With a
    // typing turn, the text is typed only after the texts of the recordings that ended before it.
    void run_worker(std::vector<float> rest, std::optional<std::string> front_app, std::uint32_t recording,
                    RecordingFiles files, std::optional<std::uint64_t> typing_turn = std::nullopt);
    // The outcome of a recording of these samples, as the worker finds it.
    WorkerOutcome outcome_for(const std::vector<float>& samples);

  private:
    Dictation(Flags flags, Services services, Timings timings)
        : flags_(flags), services_(std::move(services)), timings_(timings) {}
    // What is kept of a recording as it is spoken; with an id, written to that clip's WAV file.
    std::shared_ptr<LiveRecording> live_recording(const std::optional<std::string>& wav_id);
    WorkerOutcome outcome_of(LiveRecording& heard);
    // The phases of run_worker: make the clip, persist it during the pause before typing, deliver it.
    struct MadeClip;
    MadeClip make_clip(LiveRecording& heard, const store::ClipStamp& stamp,
                       std::optional<std::string> front_app);
    void persist_during_pause(MadeClip& made, LiveRecording& heard,
                              const std::optional<std::filesystem::path>& journal, std::uint32_t recording);
    std::string persist(MadeClip& made, LiveRecording& heard, const std::optional<std::filesystem::path>& dir,
                        const std::optional<std::filesystem::path>& journal);
    void deliver(const store::ClipRecord& clip);
    void place_and_show_hud();
    void take_escape();
    void give_back_escape(std::uint32_t recording);
    // The worker's word once its clip is made: false when Escape dropped the dictation meanwhile.
    bool keep_transcribed(std::uint32_t recording);
    void level_meter(std::uint32_t recording, std::shared_ptr<LiveRecording> live);
    std::optional<std::filesystem::path> data_dir() const;

    Flags flags_;
    Services services_;
    Timings timings_;
    // The recording in progress; set by its start, taken by its stop or cancel.
    velnor::Guarded<RecordingFiles> current_;
    // The recordings whose workers are transcribing, by number: whether Escape dropped each.
    velnor::Guarded<std::map<std::uint32_t, bool>> transcribing_;
    // Orders taking Escape at a start with giving it back at a dismissal.
    std::mutex escape_mutex_;
    TypingTurns typing_turns_;
};

}  // namespace dictation
