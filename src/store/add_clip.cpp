/*
 * Holds the steps that every producer of a clip shares: the not-kept payload, the raw-transcript
 * rule, inserting and storing a clip, and announcing it. add_clip holds the list's lock only for
 * the insert and the rewrite of clips.json, and releases it before logging and emitting.
 */
#include "store/add_clip.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

namespace store {

std::string not_kept_json(std::string_view id, std::string_view cause) {
    using velnor::text::NotUtf8;
    std::string out = "{\"id\":";
    velnor::text::append_json_string(out, id, NotUtf8::replaced);
    out += ",\"cause\":";
    velnor::text::append_json_string(out, cause, NotUtf8::replaced);
    out += "}";
    return out;
}

std::optional<std::string> kept_raw(std::string raw, std::string_view text) {
    // For example, raw " hello " and text "hello" are equal once trimmed, so nothing is kept,
    // while raw "helo" is kept.
    if (velnor::text::trim(raw) == velnor::text::trim(text)) return std::nullopt;
    return raw;
}

velnor::Status add_clip(const History& history, const ClipRecord& clip, std::string_view producer,
                        IfUnwritten if_unwritten, std::string missing) {
    {
        auto list = history.clips.lock();
        list->insert(list->begin(), clip);
        if (velnor::Status written = write_clips(history.data_dir, *list); !written) {
            // Causes are joined with "; ": a WAV failure followed by a write failure gives
            // "recording: E1; E2".
            missing += (missing.empty() ? "" : "; ") + written.error();
            if (if_unwritten == IfUnwritten::Withdraw) list->erase(list->begin());
        }
    }
    if (missing.empty()) return velnor::Status::ok();
    velnor::log("store", std::string(producer) + " " + clip.id + " not kept: " + missing);
    history.events.emit(kNotKeptEvent, not_kept_json(clip.id, missing));
    return velnor::Status::err(std::move(missing));
}

void announce_clip(velnor::EventSink& events, const ClipRecord& clip) {
    events.emit(kClipEvent, clip_json(clip));
}

}  // namespace store
