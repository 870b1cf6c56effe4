// Start-up recovery of an interrupted recording.
#include "store/recovery.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "audio/audio.hpp"
#include "common/keep_aside.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "store/paths.hpp"
#include "store/wav.hpp"
#include "transcribe/chunking.hpp"

namespace store {
namespace {

constexpr std::string_view kRecovered = "Recovered recording";

// A damaged journal leaves its place; a second of the same name stays where it is, beside the first
// one's copy.
void set_aside(const std::filesystem::path& journal, const std::string& reason) {
    const velnor::KeptAside kept = velnor::keep_aside(journal, {velnor::Aside::Move, 1});
    const std::string line = journal.string() + " is not a recording (" + reason + "); ";
    if (kept.outcome == velnor::KeptAside::Outcome::NoFreeName) {
        velnor::log("store", line + ".corrupt copy already exists — keeping it");
    } else {
        velnor::log("store", line + "moving it to .corrupt");
    }
}

// The journal's own id; an earlier version's journal first gets one, by a rename, so that a second
// run finds the clip this one stores.
std::optional<std::filesystem::path> named_journal(const std::filesystem::path& dir,
                                                   const std::filesystem::path& journal) {
    if (journal_id(journal)) return journal;
    const auto renamed = journal_path(dir, clip_stamp_now(kRecordingLetter).id);
    std::error_code ec;
    if (!renamed || (std::filesystem::rename(journal, *renamed, ec), ec)) return std::nullopt;
    return renamed;
}

std::optional<ClipRecord> stored_clip(ClipList& clips, std::string_view id) {
    auto list = clips.lock();
    const auto it = std::find_if(list->begin(), list->end(), [&](const ClipRecord& c) { return c.id == id; });
    if (it == list->end()) return std::nullopt;
    return *it;
}

// The journal's audio written to the clip's WAV file as it is read. The sample count whatever the
// WAV file's fate; a failed read is answered as such (the journal waits for the next start).
struct WavOfJournal {
    std::uint64_t samples = 0;
    bool read = true;
    bool too_long = false;  // never to be kept: the clip goes without its audio
    velnor::Status written = velnor::Status::ok();
};

WavOfJournal write_wav_of(const RecoveryContext& ctx, const PendingRecording& r, std::string_view id) {
    WavOfJournal out;
    JournalReader reader = JournalReader::open(r.journal);
    auto writer = WavWriter::open(ctx.data_dir, id);
    std::vector<float> block;
    bool more = reader.kind() == JournalReader::Kind::Audio;
    while (more) {
        more = reader.next(block);
        out.samples += block.size();
        if (writer) writer->append(block);
    }
    out.read = reader.kind() == JournalReader::Kind::Audio;
    if (!writer) {
        out.written = velnor::Status::err(writer.error());
    } else if (writer->too_long()) {
        out.too_long = true;
    } else if (out.read) {
        out.written = writer->commit();
    }
    return out;
}

// Chunk by chunk, as the journal is read again.
std::string transcribe_journal(const RecoveryContext& ctx, const PendingRecording& r) {
    transcribe::ChunkedTranscription transcription({.transcribe = ctx.speech.transcribe});
    JournalReader reader = JournalReader::open(r.journal);
    std::vector<float> block;
    bool more = reader.kind() == JournalReader::Kind::Audio;
    while (more) {
        more = reader.next(block);
        transcription.push(block);
    }
    return transcription.finish().raw;
}

void keep_for_next_start(const std::string& id, const WavOfJournal& wav) {
    velnor::log("store", "recording " + id + " kept for the next start: " +
                             (wav.read ? wav.written.error() : std::string("its journal could not be read")));
}

// A clip stored before its WAV file could be written gets it now; the journal goes once both are
// on disk.
void complete_stored(const RecoveryContext& ctx, const PendingRecording& r, const ClipRecord& clip) {
    if (clip.empty || clip.has_audio) {
        remove_journal(r.journal);
        return;
    }
    if (const WavOfJournal wav = write_wav_of(ctx, r, clip.id); !wav.read || !wav.written || wav.too_long) {
        if (wav.too_long) {
            remove_journal(r.journal);
        } else {
            keep_for_next_start(clip.id, wav);
        }
        return;
    }
    velnor::Status written = velnor::Status::ok();
    {
        auto list = ctx.clips.lock();
        for (ClipRecord& c : *list) {
            if (c.id == clip.id) c.has_audio = true;
        }
        written = write_clips(ctx.data_dir, *list);
    }
    if (written) {
        remove_journal(r.journal);
    } else {
        velnor::log("store", written.error());
    }
}

void recover_one(const RecoveryContext& ctx, const PendingRecording& r) {
    if (auto stored = stored_clip(ctx.clips, r.stamp.id)) {
        complete_stored(ctx, r, *stored);
        return;
    }
    ClipRecord clip;
    clip.id = r.stamp.id;
    clip.created_at = r.stamp.created_at;
    // Audio too long for the format can never be kept; any other failure (a full or read-only
    // disk, a journal that cannot be read) may pass, so the journal waits for the next start.
    const WavOfJournal wav = write_wav_of(ctx, r, clip.id);
    if (!wav.read || (!wav.too_long && !wav.written)) {
        keep_for_next_start(clip.id, wav);
        return;
    }
    clip.has_audio = !wav.too_long;
    clip.dur = dur_text(wav.samples);

    for (int i = 0; i < ctx.model_checks; ++i) {
        const auto state = ctx.speech.model_state();
        if (state == transcribe::ModelState::Ready || state == transcribe::ModelState::Failed) break;
        std::this_thread::sleep_for(ctx.check_interval);
    }
    std::string transcript;
    if (ctx.speech.model_state() == transcribe::ModelState::Ready) transcript = transcribe_journal(ctx, r);

    clip.text = velnor::text::is_blank(transcript) ? std::string(kRecovered) : std::move(transcript);
    clip.empty = false;

    // Not kept, the clip stays in the history in memory and its journal waits for the next start.
    if (add_clip(ctx.history(), clip, "recovery", IfUnwritten::Keep)) remove_journal(r.journal);
    announce_clip(ctx.events, clip);
}

// Reads as far as the first converted sample other than 0.0 (-0.0 included; a NaN is sound).
enum class Sound { Silent, Heard, Unreadable };
Sound sound_of(JournalReader& reader) {
    std::vector<float> block;
    bool more = true;
    while (more) {
        more = reader.next(block);
        if (!audio::is_silent(block)) return Sound::Heard;
    }
    return reader.kind() == JournalReader::Kind::Audio ? Sound::Silent : Sound::Unreadable;
}

// What a WAV file's writing left behind when the process ended during it. At start no capture runs, so
// no such file is being written.
void remove_stale_siblings(const std::filesystem::path& data_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(data_dir / "recordings", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".tmp") continue;
        std::filesystem::path journal = path;
        journal.replace_extension(".partial");
        if (!journal_id(journal)) continue;  // named as no recording of ours
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

}  // namespace

bool recover_partial(const RecoveryContext& ctx) {
    if (!ctx.data_dir) return false;
    remove_stale_siblings(*ctx.data_dir);
    std::vector<PendingRecording> pending;
    for (const std::filesystem::path& found : journals_in(*ctx.data_dir)) {
        JournalReader reader = JournalReader::open(found);
        switch (reader.kind()) {
            case JournalReader::Kind::Unreadable:
            case JournalReader::Kind::Foreign:
                continue;  // left where it is, as a file that is no journal
            case JournalReader::Kind::Headless:
                // Ours, and it holds nothing: a recording whose journal could not even be begun (a full
                // disk). An earlier version's name is left where it is, as that version did.
                if (journal_id(found)) remove_journal(found);
                continue;
            case JournalReader::Kind::Damaged:
                set_aside(found, reader.reason());
                continue;
            case JournalReader::Kind::Audio:
                break;
        }
        switch (sound_of(reader)) {
            case Sound::Unreadable:
                continue;
            case Sound::Silent:
                remove_journal(found);
                continue;
            case Sound::Heard:
                break;
        }
        const auto journal = named_journal(*ctx.data_dir, found);
        if (!journal) continue;  // no name of its own to store it under: the next start tries again
        pending.push_back({*journal, *stamp_of(*journal_id(*journal))});
    }
    if (pending.empty()) return false;
    velnor::spawn_thread(
        "",
        {.area = "store",
         .what = "recovery",
         .body = [ctx, pending = std::move(pending)]() mutable { run_recovery(ctx, std::move(pending)); }})
        .detach();
    return true;
}

void run_recovery(const RecoveryContext& ctx, std::vector<PendingRecording> recordings) {
    for (const PendingRecording& r : recordings) recover_one(ctx, r);
}

}  // namespace store
