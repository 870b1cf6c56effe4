#include "dictation/flow.hpp"

#include <charconv>
#include <cmath>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "deployment.hpp"
#include "dictation/live.hpp"
#include "store/add_clip.hpp"
#include "store/paths.hpp"

namespace dictation {
namespace {

constexpr const char* kHud = "hud";
constexpr const char* kMain = "main";

// Where events go without a shell: nowhere.
class NoPages final : public velnor::EventSink {
  public:
    void emit(std::string_view, std::string) override {}
    void emit_to(std::string_view, std::string_view, std::string) override {}
};

std::string json_string(std::string_view text) {
    return velnor::to_compact(velnor::Json(std::string(text)));
}

}  // namespace

std::string level_json(float level) {
    if (!std::isfinite(level)) return "null";
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, level);
    if (ec != std::errc()) return "null";
    std::string text(buffer, end);
    // Whole values keep a fraction, as an f32 is written elsewhere in the events: 0 is "0.0".
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::shared_ptr<Dictation> Dictation::create(Flags flags, Services services, Timings timings) {
    return std::shared_ptr<Dictation>(new Dictation(flags, std::move(services), timings));
}

void Dictation::emit_phase(std::string_view word) {
    if (services_.shell) services_.shell->emit_to(kHud, "phase", json_string(word));
}

void Dictation::notify_main(std::string_view event) {
    if (services_.shell) services_.shell->emit_to(kMain, event, "null");
}

void Dictation::hide_hud() {
    if (services_.shell) services_.shell->hide(kHud);
}

void Dictation::place_and_show_hud() {
    platform::Shell* shell = services_.shell;
    if (!shell || !shell->has_window(kHud)) return;
    if (auto monitor = shell->current_monitor(kHud)) {
        if (auto size = shell->outer_size(kHud)) {
            // Above the desktop's panels and docks, as the macOS HUD sits above the Dock: bottom-centre of
            // the monitor's work area.
            const platform::Rect& area = monitor->work_area;
            int32_t x = area.x + (area.width - size->width) / 2;
            int32_t y = area.y + area.height - size->height - static_cast<int32_t>(monitor->scale * 44.0);
            shell->set_position(kHud, x, y);
        }
    }
    shell->show(kHud);  // shown without taking the focus
}

void Dictation::begin_recording(bool assistant) {
    if (assistant && !velnor::deployment::kAssistantEnabled) return;
    if (!services_.mic_status || services_.mic_status() != "authorized") return;
    std::optional<std::filesystem::path> journal;
    std::shared_ptr<audio::RecordingFeed> feed;
    std::shared_ptr<LiveRecording> live;
    {
        // The swap and the recording's names change together, so a stop on another thread always
        // takes the names of the recording it ends.
        auto current = current_.lock();
        if (flags_.is_recording.exchange(true)) return;
        // One journal per recording, named by its clip id: a worker still storing the previous
        // recording never touches this one's.
        current->stamp = store::clip_stamp_now(store::kRecordingLetter);
        current->journal = store::journal_path(data_dir(), current->stamp.id);
        journal = current->journal;
        // A question is transcribed whole by its own worker; a dictation while it is spoken.
        current->live = assistant ? nullptr : live_recording(current->stamp.id);
        if (current->live) feed = current->live->read_from_feed();
        live = current->live;
    }
    flags_.assistant_mode.set(assistant);
    const std::uint32_t recording = flags_.recording_seq.fetch_add(1) + 1;

    take_escape();  // before the HUD shows: an Escape at the sight of it already counts
    place_and_show_hud();
    notify_main("hud-open");
    emit_phase("recording");
    if (services_.shell)
        services_.shell->emit_to(kHud, "mode", json_string(assistant ? "assistant" : "dictation"));

    std::optional<audio::JournalTarget> target;
    if (journal) {
        std::error_code ignored;
        std::filesystem::create_directories(journal->parent_path(), ignored);
        target = audio::JournalTarget(*journal, store::journal_keep_free(data_dir()));
    }
    if (services_.start_capture) {
        services_.start_capture(std::move(target), feed);
    } else if (feed) {
        feed->end();
    }

    std::optional<std::string> front = services_.frontmost_app ? services_.frontmost_app() : std::nullopt;
    flags_.front_app.set(front);
    if (services_.shell) services_.shell->emit_to(kHud, "meta", front ? json_string(*front) : "null");

    auto self = shared_from_this();
    velnor::spawn_thread("", {.area = "dictation",
                              .what = "level meter",
                              .body = [self, recording, live] { self->level_meter(recording, live); }})
        .detach();
}

void Dictation::level_meter(std::uint32_t recording, std::shared_ptr<LiveRecording> live) {
    bool told_lost = false;
    bool told_failing = false;
    // A newer recording than this meter's is the newer meter's to report.
    const auto tell = [&](bool now, bool& told, const char* event) {
        if (!services_.shell || now == told || flags_.recording_seq.load() != recording) return;
        told = now;
        services_.shell->emit_to(kHud, event, now ? "true" : "false");
    };
    while (flags_.is_recording.load()) {
        if (services_.shell && services_.level) {
            services_.shell->emit_to(kHud, "level", level_json(services_.level()));
        }
        // The HUD must not claim to listen while nothing is heard, nor let a dictation the disk no longer
        // takes look like one that will be kept.
        tell(services_.capture_lost && services_.capture_lost(), told_lost, "mic-lost");
        if (live) {
            const bool failing =
                (services_.journal_failed && services_.journal_failed()) || live->wav_failed();
            tell(failing, told_failing, "save-failed");
        }
        std::this_thread::sleep_for(timings_.level_period);
    }
}

void Dictation::end_recording() {
    RecordingFiles files;
    std::uint64_t typing_turn = 0;
    {
        auto current = current_.lock();
        if (!flags_.is_recording.exchange(false)) return;
        files = std::move(*current);
        *current = {};
        typing_turn = typing_turns_.take();
    }
    std::uint32_t recording = flags_.recording_seq.load();
    bool assistant = flags_.assistant_mode.get();
    emit_phase("transcribing");
    std::vector<float> samples = services_.stop_capture ? services_.stop_capture() : std::vector<float>{};
    std::optional<std::string> front = flags_.front_app.get();

    auto self = shared_from_this();
    if (assistant && services_.assistant_worker) {
        typing_turns_.done(typing_turn);  // a question types nothing
        // A question never becomes a clip: its journal must not come back as one at the next start.
        store::remove_journal(files.journal);
        velnor::spawn_thread(
            "velnor-ask",
            {.area = "assistant",
             .what = "assistant worker",
             .body =
                 [self, samples = std::move(samples), recording]() mutable {
                     self->services_.assistant_worker(std::move(samples), recording);
                 },
             .on_failure = [self, recording](const std::string&) { self->dismiss_hud(recording); }})
            .detach();
        return;
    }
    transcribing_.lock()->insert_or_assign(recording, false);
    velnor::spawn_thread(
        "", {.area = "dictation",
             .what = "dictation worker",
             .body =
                 [self, samples = std::move(samples), front = std::move(front), recording,
                  files = std::move(files), typing_turn]() mutable {
                     self->run_worker(std::move(samples), std::move(front), recording, std::move(files),
                                      typing_turn);
                 },
             // The HUD does not stay up on "transcribing"; the journal stays for the next start's recovery.
             .on_failure =
                 [self, recording](const std::string&) {
                     if (self->keep_transcribed(recording)) self->dismiss_hud(recording);
                 }})
        .detach();
}

void Dictation::cancel_dictation() {
    RecordingFiles files;
    {
        auto current = current_.lock();
        if (!flags_.is_recording.exchange(false)) return;
        files = std::move(*current);
        *current = {};
    }
    std::uint32_t recording = flags_.recording_seq.load();
    if (files.live) files.live->cancel();
    if (services_.stop_capture) (void)services_.stop_capture();
    store::remove_journal(files.journal);
    dismiss_hud(recording);
}

void Dictation::cancel_shown() {
    if (flags_.is_recording.load()) {
        cancel_dictation();
        return;
    }
    // The HUD shows the newest recording; an older one's worker is no longer on it.
    const std::uint32_t shown = flags_.recording_seq.load();
    {
        auto transcribing = transcribing_.lock();
        auto found = transcribing->find(shown);
        if (found == transcribing->end() || found->second) return;
        found->second = true;
    }
    dismiss_hud(shown);
}

bool Dictation::keep_transcribed(std::uint32_t recording) {
    auto transcribing = transcribing_.lock();
    auto found = transcribing->find(recording);
    if (found == transcribing->end()) return true;
    const bool dropped = found->second;
    transcribing->erase(found);
    return !dropped;
}

void Dictation::take_escape() {
    if (!services_.escape) return;
    std::lock_guard lock(escape_mutex_);
    if (auto taken = services_.escape->take(); !taken)
        velnor::log("dictation", "Escape stays with the focused program: " + taken.error());
}

void Dictation::give_back_escape(std::uint32_t recording) {
    if (!services_.escape) return;
    std::lock_guard lock(escape_mutex_);
    // A newer recording owns the HUD, and Escape with it.
    if (flags_.recording_seq.load() == recording) services_.escape->give_back();
}

void Dictation::dismiss_hud(std::uint32_t recording, std::shared_future<bool> kept) {
    give_back_escape(recording);
    if (services_.shell) services_.shell->emit_to(kHud, "dismiss", "null");
    auto self = shared_from_this();
    velnor::spawn_thread("", {.area = "dictation",
                              .what = "HUD hide",
                              .body =
                                  [self, recording, kept] {
                                      // A newer recording owns the HUD.
                                      const auto owned = [&] {
                                          return self->flags_.recording_seq.load() == recording;
                                      };
                                      std::this_thread::sleep_for(self->timings_.hud_hide_delay);
                                      if (kept.valid() && !kept.get() && owned()) {
                                          // The HUD page shows the report it was sent; it goes after that.
                                          std::this_thread::sleep_for(self->timings_.not_kept_notice);
                                          if (!owned()) return;
                                          if (self->services_.shell)
                                              self->services_.shell->emit_to(kHud, "dismiss", "null");
                                          std::this_thread::sleep_for(self->timings_.hud_hide_delay);
                                      }
                                      if (!owned()) return;
                                      self->hide_hud();
                                      self->notify_main("hud-close");
                                  }})
        .detach();
}

std::shared_ptr<LiveRecording> Dictation::live_recording(const std::optional<std::string>& wav_id) {
    auto self = shared_from_this();
    LiveRecording::Steps steps;
    steps.transcribe = [self](std::vector<float> samples) {
        return self->services_.transcribe ? self->services_.transcribe(std::move(samples)) : std::string();
    };
    steps.ready = [self] {
        return self->services_.model_state && self->services_.model_state() == transcribe::ModelState::Ready;
    };
    // The setting is read once, when the first transcript is cleaned: a short dictation's at its end.
    steps.clean = [self, cleanup = std::optional<bool>()](const std::string& text) mutable {
        if (!cleanup) cleanup = self->services_.cleanup_enabled && self->services_.cleanup_enabled();
        return *cleanup && self->services_.maybe_clean ? self->services_.maybe_clean(text) : text;
    };
    if (services_.save_wav && wav_id) {
        steps.open_wav = [self, id = *wav_id] { return store::WavWriter::open(self->data_dir(), id); };
    }
    return std::make_shared<LiveRecording>(std::move(steps));
}

WorkerOutcome Dictation::outcome_for(const std::vector<float>& samples) {
    std::shared_ptr<LiveRecording> heard = live_recording(std::nullopt);
    heard->add(samples);
    return outcome_of(*heard);
}

WorkerOutcome Dictation::outcome_of(LiveRecording& heard) {
    WorkerOutcome outcome;
    if (heard.silent() && services_.mic_status && services_.mic_status() == "denied") {
        outcome.text = kNoMicrophoneText;
        return outcome;
    }
    // Speech made before the model is ready keeps its recording, for playing back.
    outcome.keep_audio = heard.samples() > 0;
    using transcribe::ModelState;
    ModelState state = services_.model_state ? services_.model_state() : ModelState::Loading;
    switch (state) {
        case ModelState::Downloading:
            outcome.text = kDownloadingText;
            return outcome;
        case ModelState::Loading:
            outcome.text = kLoadingText;
            return outcome;
        case ModelState::Failed:
            outcome.text = kFailedText;
            return outcome;
        case ModelState::Ready:
            break;
    }
    if (heard.samples() == 0) return outcome;
    // Chunk by chunk, each transcript cleaned on its own; a recording of up to 65 s is one chunk.
    transcribe::ChunkedText joined = heard.transcribe_rest();
    outcome.raw = store::kept_raw(std::move(joined.raw), joined.text);
    outcome.empty = joined.text.empty();
    outcome.keep_audio = !outcome.empty;
    outcome.text = std::move(joined.text);
    return outcome;
}

std::optional<std::filesystem::path> Dictation::data_dir() const {
    return services_.data_dir ? services_.data_dir() : std::nullopt;
}

struct Dictation::MadeClip {
    store::ClipRecord clip;
    bool keep_audio = false;  // its recording is saved as a WAV file
};

void Dictation::run_worker(std::vector<float> rest, std::optional<std::string> front_app,
                           std::uint32_t recording, RecordingFiles files,
                           std::optional<std::uint64_t> typing_turn) {
    std::optional<TypingTurn> turn;
    if (typing_turn) turn.emplace(typing_turns_, *typing_turn);
    std::shared_ptr<LiveRecording> heard = files.live ? files.live : live_recording(files.stamp.id);
    heard->end(std::move(rest));
    MadeClip made = make_clip(*heard, files.stamp, std::move(front_app));
    if (!keep_transcribed(recording)) {
        // Escape dropped it while it was transcribed, and dismissed the HUD; the WAV file being written
        // goes with `heard`.
        store::remove_journal(files.journal);
        return;
    }
    persist_during_pause(made, *heard, files.journal, recording);
    if (turn) turn->wait();
    deliver(made.clip);
}

Dictation::MadeClip Dictation::make_clip(LiveRecording& heard, const store::ClipStamp& stamp,
                                         std::optional<std::string> front_app) {
    std::string duration = store::dur_text(heard.samples());
    WorkerOutcome outcome = outcome_of(heard);
    MadeClip made;
    made.keep_audio = outcome.keep_audio;
    store::ClipRecord& clip = made.clip;
    clip.id = stamp.id;
    clip.text = std::move(outcome.text);
    clip.raw = std::move(outcome.raw);
    clip.empty = outcome.empty;
    clip.app = outcome.empty ? std::nullopt : std::move(front_app);
    clip.dur = std::move(duration);
    clip.created_at = stamp.created_at;
    return made;
}

// The WAV file, the history and the journal's removal are written during the pause before typing, so that
// their syncs to the disk do not hold the text back; typing waits for them, so a clip is on disk, and its
// journal gone, before its text is typed. The HUD is dismissed first, so that a failure the store reports
// at once reaches it after the dismissal, and it stays to show that failure.
void Dictation::persist_during_pause(MadeClip& made, LiveRecording& heard,
                                     const std::optional<std::filesystem::path>& journal,
                                     std::uint32_t recording) {
    const std::optional<std::filesystem::path> dir = data_dir();
    std::string not_kept;
    std::promise<bool> kept;
    dismiss_hud(recording, kept.get_future().share());
    auto write = [&] {
        // Told whatever the store does; one that throws has not kept the clip.
        struct Answer {
            std::promise<bool>& kept;
            const std::string& not_kept;
            bool done = false;
            ~Answer() { kept.set_value(done && not_kept.empty()); }
        } answer{kept, not_kept};
        not_kept = persist(made, heard, dir, journal);
        answer.done = true;
    };
    auto persisting = velnor::try_spawn_thread(
        "",
        {.area = "store", .what = "clip store", .body = write, .on_failure = [&](const std::string& error) {
             not_kept = error;
         }});
    if (!persisting) write();  // no thread to be had: stored before the pause instead
    {
        // Joined however this block is left: the store works on this frame's values.
        struct JoinOnExit {
            std::thread* thread;
            ~JoinOnExit() {
                if (thread && thread->joinable()) thread->join();
            }
        } join{persisting ? &*persisting : nullptr};
        std::this_thread::sleep_for(timings_.type_delay);
    }
}

// What did not reach the disk is told once, by add_clip: in one log line and to the pages. Answers it,
// with its cause.
std::string Dictation::persist(MadeClip& made, LiveRecording& heard,
                               const std::optional<std::filesystem::path>& dir,
                               const std::optional<std::filesystem::path>& journal) {
    store::ClipRecord& clip = made.clip;
    std::string missing;
    velnor::Result<store::WavWriter>* wav = heard.wav();
    if (made.keep_audio && services_.save_wav && wav) {
        const velnor::Status saved = *wav ? services_.save_wav(**wav) : velnor::Status::err(wav->error());
        clip.has_audio = saved.has_value();
        if (!saved) missing = "recording: " + saved.error();
    }
    std::string not_kept = missing;
    if (services_.clips) {
        NoPages none;
        velnor::EventSink& pages = services_.shell ? *services_.shell : static_cast<velnor::EventSink&>(none);
        const velnor::Status added = store::add_clip({dir, *services_.clips, pages}, clip, "dictation",
                                                     store::IfUnwritten::Keep, std::move(missing));
        not_kept = added ? std::string() : added.error();
    }
    // The journal is the recording's only copy on disk until both are written; kept, the next start
    // completes what is missing.
    if (not_kept.empty()) store::remove_journal(journal);
    if (!clip.empty && services_.usage_event) services_.usage_event("dictation");
    return not_kept;
}

void Dictation::deliver(const store::ClipRecord& clip) {
    if (!clip.empty && services_.type_text) {
        if (auto typed = services_.type_text(clip.text); !typed) velnor::log("inject", typed.error());
    }
    if (services_.shell) store::announce_clip(*services_.shell, clip);
}

}  // namespace dictation
