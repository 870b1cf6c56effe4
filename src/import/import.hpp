// Audio-file import: decode a dropped file, cut it at quiet points into chunks of about a minute,
// transcribe and clean chunk by chunk as it is read, and store one clip with progress events along the way.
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
#include "store/wav.hpp"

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

// The format decoded audio is converted from.
struct SourceFormat {
    std::uint16_t channels = 1;
    std::uint32_t rate = 0;
    bool operator==(const SourceFormat&) const = default;
};

// The 16 kHz mono samples of one pass, block by block as they are converted; a failure stops the pass
// and is its answer.
using ConvertedSink = std::function<velnor::Status(std::span<const float> samples)>;

// The format a pass converted with, and that of the last decoded buffer.
struct PassFormats {
    SourceFormat converted;
    SourceFormat last;
};

// One pass over the file: decoded and converted to 16 kHz mono buffer by buffer with `format` (the first
// decoded buffer's when none), the converted blocks handed to `sink` as they come; the file is never held
// whole. A stream whose format changes on the way is taken whole in its last buffer's format: a second
// pass with `last` then gives what audio::process_raw of decode_file's answer would. `report` writes
// the damaged-packet and early-stop lines.
velnor::Result<PassFormats> convert_pass(const std::filesystem::path& path,
                                         const std::optional<SourceFormat>& format, const ConvertedSink& sink,
                                         bool report);

// The same conversion collected into one list (a second pass when the format changed).
velnor::Result<std::vector<float>> decode_converted(const std::filesystem::path& path);

// The longest audio an import takes: as long as the longest recording kept (37 hours).
inline constexpr std::uint64_t kLongestImport = store::kLongestRecording;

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
    // Longer files, in 16 kHz samples, are refused before any chunk is transcribed.
    std::uint64_t longest = kLongestImport;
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
