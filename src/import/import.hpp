// Audio-file import: decode a dropped file, cut it at quiet points into chunks of about a minute,
// transcribe and clean chunk by chunk, and store one clip with progress events along the way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/events.hpp"
#include "common/result.hpp"
#include "store/clips.hpp"
#include "store/recovery.hpp"

namespace transcribe {
class Engine;
}
namespace cleanup {
class CleanupEngine;
}

namespace importer {

// ---- Decoding -------------------------------------------------------------------------------------------

struct DecodedAudio {
    std::vector<float> samples;  // interleaved frame by frame, in the decoded channel order
    std::uint16_t channels = 1;  // at least 1
    std::uint32_t rate = 0;      // never 0 in a successful result
};

// Decodes the whole file. Damaged packets are skipped; a read or decode stop keeps what was decoded.
// Sample rates and channel counts no real recording has are refused ("unsupported sample rate: 1 Hz").
velnor::Result<DecodedAudio> decode_file(const std::filesystem::path& path);

// The same decoding converted to 16 kHz mono buffer by buffer: equal to audio::process_raw of what
// decode_file answers, without ever holding the decoded file.
velnor::Result<std::vector<float>> decode_converted(const std::filesystem::path& path);

// ---- Chunking -------------------------------------------------------------------------------------------

// Sample ranges [start, end) that touch end to end and cover all samples.
using ChunkList = std::vector<std::pair<std::size_t, std::size_t>>;

// Cuts after about a minute each, in the middle of the quietest 10 ms window between 55 s and 65 s.
ChunkList chunk_bounds(std::span<const float> samples, std::uint32_t rate);

// The texts of a chunked transcription: each chunk's cleaned text and its transcript, joined.
struct ChunkedText {
    std::string text;
    std::string raw;
};

// Transcribes the chunks of 16 kHz `samples` in order, a copy of each. A chunk that transcribes to
// nothing adds nothing; otherwise its text (cleaned by `clean` when given) is appended to `text` and its
// transcript to `raw`, each after one space unless the cleaned text so far is empty. `progress(k, n)`
// follows chunk k of n, also when it added nothing.
ChunkedText transcribe_chunks(std::span<const float> samples, const ChunkList& chunks,
                              const std::function<std::string(std::vector<float>)>& transcribe,
                              const std::function<std::string(const std::string&)>& clean,
                              const std::function<void(std::size_t k, std::size_t n)>& progress);

// ---- Engines ---------------------------------------------------------------------------------------------

// The speech engine's state and transcription for the import and the recovery; the handle is shared.
store::SpeechAccess speech_access(std::shared_ptr<transcribe::Engine> engine);

// The cleanup engine's pass for the import's `maybe_clean`; the handle is shared.
std::function<std::string(const std::string&)> cleanup_access(std::shared_ptr<cleanup::CleanupEngine> engine);

// ---- Import ---------------------------------------------------------------------------------------------

// What an import reaches of the application; the application state composes it once.
struct ImportContext {
    std::optional<std::filesystem::path> data_dir;  // local data directory (clips.json)
    store::ClipList& clips;
    std::atomic<bool>& importing;
    velnor::EventSink& events;
    store::SpeechAccess speech;
    // Reads the settings afresh: whether cleanup is switched on.
    std::function<bool()> cleanup_enabled;
    // The cleanup engine's pass over one chunk's transcript.
    std::function<std::string(const std::string&)> maybe_clean;
    // Sends a usage event by name.
    std::function<void(std::string_view)> usage_event;
    // Starts the worker on a detached thread; empty means velnor::try_spawn_thread.
    std::function<velnor::Status(std::function<void()>)> spawn;
};

// The display name: the path's last component, or "audio" when it has none.
std::string display_name(const std::filesystem::path& path);

// Command `import_file`: checks the type and the file, claims the import and starts the worker.
velnor::Status import_file(const ImportContext& ctx, const std::string& path);

// The import worker's body: runs the import, reports its failure, then clears `importing`.
void import_worker(const ImportContext& ctx, const std::filesystem::path& path);

// Decodes, converts, chunks, transcribes, cleans, stores and emits; answers the failure text.
velnor::Status run_import(const ImportContext& ctx, const std::filesystem::path& path,
                          const std::string& name);

// Emits `import-status` {phase, pct, file, error} to all pages.
void emit_status(velnor::EventSink& events, std::string_view phase, double pct, std::string_view file,
                 const std::optional<std::string>& error);

}  // namespace importer
