// How every new clip enters the history, a dictation's, a recovered recording's or an imported file's:
// one way to store it, one rule for what it keeps of the uncleaned transcript, one report of what did
// not reach the disk, and one announcement to the pages.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/events.hpp"
#include "common/result.hpp"
#include "store/clips.hpp"

namespace store {

// A new clip, in its compact form, to all pages.
inline constexpr const char* kClipEvent = "clip";

// Sent to all pages as soon as a clip or its WAV file did not reach the disk: the clip lives only in
// memory (or without its audio) and is lost, or waits in its journal for the next start.
inline constexpr const char* kNotKeptEvent = "clip-not-kept";
// Its payload, compact: {"id": the clip's id, "cause": what failed, with the system's text}.
std::string not_kept_json(std::string_view id, std::string_view cause);

// The uncleaned transcript as a clip keeps it: only when cleanup changed the text beyond the white space
// at its ends.
std::optional<std::string> kept_raw(std::string raw, std::string_view text);

// The history as the producers of clips reach it.
struct History {
    std::optional<std::filesystem::path> data_dir;  // where clips.json lies; none: nothing to write
    ClipList& clips;
    velnor::EventSink& events;
};

// What becomes of a clip clips.json could not take.
enum class IfUnwritten {
    Keep,      // stays in the list, where the next rewrite stores it (its journal holds it meanwhile)
    Withdraw,  // taken out again: its producer reports the failure as its own
};

// Puts the clip at the head of the history and rewrites clips.json, under the list's lock. `missing` is
// what of the clip already failed to reach the disk ("recording: " and the WAV file's cause), empty when
// nothing did. When anything is missing, one line is logged ("[store] <producer> <id> not kept: <cause>")
// and `clip-not-kept` goes to the pages at once; the answer is that cause.
velnor::Status add_clip(const History& history, const ClipRecord& clip, std::string_view producer,
                        IfUnwritten if_unwritten, std::string missing = {});

// Tells the pages of a clip now in the history.
void announce_clip(velnor::EventSink& events, const ClipRecord& clip);

}  // namespace store
