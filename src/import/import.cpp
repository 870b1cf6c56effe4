// The import command, its worker and the import pipeline.
#include "import/import.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <system_error>

#include "audio/audio.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"

namespace importer {
namespace {

constexpr std::array<std::string_view, 8> kAccepted = {"wav", "mp3", "m4a",  "aac",
                                                       "ogg", "caf", "flac", "aiff"};

// The last component of a path as written; trailing separators are not a component.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the last dot of the name, lower-cased; none without a dot or with only a leading dot.
std::optional<std::string> extension_of(std::string_view name) {
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

std::string_view model_state_error(std::uint8_t state) {
    switch (state) {
        case store::kModelLoading:
            return "the transcription model is still loading \u2014 try again in a moment";
        case store::kModelDownloading:
            return "the transcription model is still downloading \u2014 try again once it's ready";
        default:
            return "the transcription model failed to load";
    }
}

}  // namespace

std::string display_name(const std::filesystem::path& path) {
    const auto name = last_component(path.native());
    if (name.empty() || name == "/" || name == "." || name == "..") return "audio";
    return std::string(name);
}

void emit_status(velnor::EventSink& events, std::string_view phase, double pct, std::string_view file,
                 const std::optional<std::string>& error) {
    velnor::Json status = velnor::Json::object();
    status["phase"] = std::string(phase);
    status["pct"] = pct;
    status["file"] = std::string(file);
    status["error"] = error ? velnor::Json(*error) : velnor::Json(nullptr);
    events.emit("import-status", velnor::to_compact(status));
}

velnor::Status import_file(const ImportContext& ctx, const std::string& path) {
    const auto ext = extension_of(last_component(path));
    const bool accepted =
        ext && std::find(kAccepted.begin(), kAccepted.end(), std::string_view(*ext)) != kAccepted.end();
    if (!accepted) return velnor::error("unsupported file type: ." + ext.value_or(""));

    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return velnor::error("file not found");

    if (ctx.importing.exchange(true)) return velnor::error("another file is still transcribing");

    std::function<void()> body = [ctx, file = std::filesystem::path(path)] { import_worker(ctx, file); };
    velnor::Status started;
    if (ctx.spawn) {
        started = ctx.spawn(std::move(body));
    } else {
        auto thread = velnor::try_spawn_thread(
            "", {.area = "import", .what = "import worker", .body = std::move(body)});
        if (thread) {
            thread->detach();
        } else {
            started = velnor::error(thread.error());
        }
    }
    if (!started) {
        // No worker will clear the claim, so the next drop must not be refused.
        ctx.importing.store(false);
        velnor::log_line("[import] " + started.error());
        return started;
    }
    return {};
}

void import_worker(const ImportContext& ctx, const std::filesystem::path& path) {
    const std::string name = display_name(path);
    velnor::Status done;
    // Whatever the pipeline throws ends this import as a failed one: the page hears it and the next
    // drop is taken. Running out of memory on what a file holds is told as such.
    const bool returned = velnor::run_guarded(
        "import", name,
        [&] {
            try {
                done = run_import(ctx, path, name);
            } catch (const std::bad_alloc&) {
                done = velnor::error("not enough memory to import the file");
            }
        },
        [&](const std::string& error) { emit_status(ctx.events, "error", 0.0, name, error); });
    if (returned && !done) {
        velnor::log_line("[import] " + name + ": " + done.error());
        emit_status(ctx.events, "error", 0.0, name, done.error());
    }
    ctx.importing.store(false);
}

velnor::Status run_import(const ImportContext& ctx, const std::filesystem::path& path,
                          const std::string& name) {
    emit_status(ctx.events, "decoding", 0.0, name, std::nullopt);

    auto converted = decode_converted(path);
    if (!converted) return velnor::error(converted.error());
    const std::vector<float> samples = std::move(*converted);
    if (samples.empty()) return velnor::error("the file contains no audio");

    if (const auto state = ctx.speech.model_state(); state != store::kModelReady) {
        return velnor::error(std::string(model_state_error(state)));
    }

    const bool cleanup = ctx.cleanup_enabled && ctx.cleanup_enabled() && ctx.maybe_clean;
    ChunkedText joined = transcribe_chunks(
        samples, chunk_bounds(samples, 16000), ctx.speech.transcribe, cleanup ? ctx.maybe_clean : nullptr,
        [&](std::size_t k, std::size_t n) {
            emit_status(ctx.events, "transcribing", static_cast<double>(k) / static_cast<double>(n), name,
                        std::nullopt);
        });

    const store::ClipStamp stamp = store::clip_stamp_now(store::kImportLetter);
    store::ClipRecord clip;
    clip.id = stamp.id;
    clip.created_at = stamp.created_at;
    clip.empty = joined.text.empty();
    if (joined.raw != joined.text) clip.raw = std::move(joined.raw);
    clip.text = std::move(joined.text);
    clip.app = name;
    clip.has_audio = false;
    clip.dur = store::dur_text(samples.size());

    store::insert_clip(ctx.data_dir, ctx.clips, clip);
    if (!clip.text.empty() && ctx.usage_event) ctx.usage_event("import");
    ctx.events.emit("clip", store::clip_json(clip));
    emit_status(ctx.events, "done", 1.0, name, std::nullopt);
    return {};
}

}  // namespace importer
