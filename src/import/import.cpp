// The import command, its worker and the import pipeline.
#include "import/import.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <system_error>

#include "audio/audio.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "store/add_clip.hpp"
#include "transcribe/chunking.hpp"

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

std::string_view model_state_error(transcribe::ModelState state) {
    switch (state) {
        case transcribe::ModelState::Loading:
            return "the transcription model is still loading \u2014 try again in a moment";
        case transcribe::ModelState::Downloading:
            return "the transcription model is still downloading \u2014 try again once it's ready";
        default:
            return "the transcription model failed to load";
    }
}

std::string too_long_error(std::uint64_t longest) {
    const std::uint64_t hours = longest / (3600 * std::uint64_t{audio::target_rate});
    return "the file is longer than " +
           (hours > 0 ? std::to_string(hours) + " hours" : store::dur_text(longest)) +
           ", the longest audio a clip can hold";
}

// The whole file converted once without keeping any of it: its length at 16 kHz, its chunk count and
// the format it is converted from (the last buffer's, when the stream changed it on the way).
struct Measured {
    std::uint64_t samples = 0;
    std::size_t chunks = 0;
    SourceFormat format;
};

velnor::Result<Measured> measure(const std::filesystem::path& path, std::uint64_t longest) {
    std::optional<SourceFormat> format;
    for (;;) {
        Measured m;
        transcribe::Chunker chunker(audio::target_rate);
        const auto count = [&m](std::vector<float>) { ++m.chunks; };
        auto pass = convert_pass(
            path, format,
            [&](std::span<const float> samples) {
                m.samples += samples.size();
                if (m.samples > longest) return velnor::Status::err(too_long_error(longest));
                chunker.push(samples, count);
                return velnor::Status::ok();
            },
            !format);
        if (!pass) return velnor::error(pass.error());
        chunker.finish(count);
        m.format = pass->converted;
        if (format || pass->converted == pass->last) return m;
        format = pass->last;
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

    // The whole file is measured before any chunk is transcribed: its length, refused before the work
    // when no clip could hold it, and its chunks, for the progress.
    auto measured = measure(path, ctx.longest);
    if (!measured) return velnor::error(measured.error());
    if (measured->samples == 0) return velnor::error("the file contains no audio");

    if (const auto state = ctx.speech.model_state(); state != transcribe::ModelState::Ready) {
        return velnor::error(std::string(model_state_error(state)));
    }

    const bool cleanup = ctx.cleanup_enabled && ctx.cleanup_enabled() && ctx.maybe_clean;
    const std::size_t n = measured->chunks;
    auto progress = [&](std::size_t k) {
        emit_status(ctx.events, "transcribing", static_cast<double>(k) / static_cast<double>(n), name,
                    std::nullopt);
    };
    transcribe::ChunkedTranscription transcription(
        {.transcribe = ctx.speech.transcribe,
         .clean = cleanup ? ctx.maybe_clean : nullptr,
         // The last step is told once the file has ended, however many chunks it then held.
         .done = [&](std::size_t k) {
             if (k < n) progress(k);
         }});
    std::uint64_t read = 0;
    auto pass = convert_pass(
        path, measured->format,
        [&](std::span<const float> samples) {
            read += samples.size();
            if (read > ctx.longest) return velnor::Status::err(too_long_error(ctx.longest));
            transcription.push(samples);
            return velnor::Status::ok();
        },
        false);
    if (!pass) return velnor::error(pass.error());
    transcribe::ChunkedText joined = transcription.finish();
    progress(n);

    const store::ClipStamp stamp = store::clip_stamp_now(store::kImportLetter);
    store::ClipRecord clip;
    clip.id = stamp.id;
    clip.created_at = stamp.created_at;
    clip.empty = joined.text.empty();
    clip.raw = store::kept_raw(std::move(joined.raw), joined.text);
    clip.text = std::move(joined.text);
    clip.app = name;
    clip.has_audio = false;
    clip.dur = store::dur_text(read);

    // The file is still where it was: a clip the history cannot keep is no clip, and the drop can be
    // tried again.
    if (auto added = store::add_clip({ctx.data_dir, ctx.clips, ctx.events}, clip, "import",
                                     store::IfUnwritten::Withdraw);
        !added) {
        return velnor::error("the transcript could not be saved: " + added.error());
    }
    if (!clip.text.empty() && ctx.usage_event) ctx.usage_event("import");
    store::announce_clip(ctx.events, clip);
    // A file cut short while it was read: the clip holds what was there, and the page is told.
    std::optional<std::string> short_read;
    if (read < measured->samples) {
        short_read =
            "the file ended after " + store::dur_text(read) + " of its " + store::dur_text(measured->samples);
        velnor::log_line("[import] " + name + ": " + *short_read);
    }
    emit_status(ctx.events, "done", 1.0, name, short_read);
    return {};
}

}  // namespace importer
