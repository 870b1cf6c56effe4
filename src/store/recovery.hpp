// Start-up recovery: every recording journal left by a crash becomes at most one clip once the speech model
// is ready, read and transcribed block by block, in memory that does not grow with the recording. A journal
// is removed only once its recording is safe (WAV file and clip file written), so a recovery cut short at any
// step and run again stores each recording exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/events.hpp"
#include "store/add_clip.hpp"
#include "store/clips.hpp"
#include "transcribe/model_state.hpp"

namespace store {

// The speech engine as the recovery and the import use it.
struct SpeechAccess {
    std::function<transcribe::ModelState()> model_state;
    // Never fails: an empty text for nothing recognised and for every failure.
    std::function<std::string(std::vector<float>)> transcribe;
};

struct RecoveryContext {
    std::optional<std::filesystem::path> data_dir;  // local data directory
    ClipList& clips;
    velnor::EventSink& events;
    SpeechAccess speech;
    // How long the worker waits for the model: this many checks, this far apart.
    int model_checks = 240;
    std::chrono::milliseconds check_interval{500};

    History history() const { return {data_dir, clips, events}; }
};

// The most bytes a journal is read to: hours beyond any dictation (2 GiB is over nine hours at
// 16 kHz mono). A larger file is kept aside unread.
inline constexpr std::uint64_t kMaxJournalBytes = std::uint64_t{2} << 30;

// One journal opened for reading: what it is, and for a recording its audio as 16 kHz mono, converted
// block by block as the file is read, so that no journal is ever held whole.
class JournalReader {
  public:
    enum class Kind {
        Unreadable,  // missing, not a regular file (a FIFO is never waited on), or a read failed
        Foreign,     // another magic, or shorter than its header and not the start of one: not a journal
        Headless,    // shorter than its header, which it begins as (or empty): its header never reached the
                     // disk
        Damaged,     // a header no real recording has, or too large: kept aside
        Audio,
    };

    // Opens only a regular file, without blocking, and reads at most kMaxJournalBytes. Never throws.
    static JournalReader open(const std::filesystem::path& path);

    // Audio, until a read fails (then Unreadable).
    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }  // for Damaged

    // Replaces `out` with the next converted samples; false once the journal has ended or a read failed,
    // `out` then holding the last samples (perhaps none). One to three bytes left over at the end are a
    // sample cut by the crash.
    bool next(std::vector<float>& out);

  private:
    struct State;
    explicit JournalReader(Kind kind, std::string reason = {});
    bool read_block(std::vector<float>& out);

    Kind kind_;
    std::string reason_;
    std::shared_ptr<State> state_;
};

// A recording waiting for the recovery worker: its journal and the clip id its name gives.
struct PendingRecording {
    std::filesystem::path journal;
    ClipStamp stamp;
};

// Lists every journal left behind (oldest first; an earlier version's "recording.partial" is first
// renamed to a journal of its own id), removes those without sound (and those of our own naming whose
// header never reached the disk), keeps damaged ones aside as
// "<name>.corrupt", and hands the rest to one recovery worker on a detached thread, which takes them one
// at a time. Returns whether a worker was started. Runs on the main thread before any capture, so no
// journal it lists is still being written; it reads a journal only as far as its first sound.
bool recover_partial(const RecoveryContext& ctx);

// The worker's body for each recording in order: WAV file written as the journal is read, wait for the
// model, transcription of the journal read again chunk by chunk, clip at the head of the history, event,
// and only then the journal's removal. A recording whose clip is already in the history (a recovery or
// dictation that stopped before removing its journal) is not stored twice: its WAV file is written if the
// clip still lacks it, then its journal is removed.
void run_recovery(const RecoveryContext& ctx, std::vector<PendingRecording> recordings);

}  // namespace store
