/*
 * Turns the greedy decoder's parallel token-id and frame lists into text plus per-token times.
 * Each id is looked up in the vocabulary, its word marks become spaces, a space goes before a
 * digit run that follows a word, and angle-bracket special tokens are dropped. The timed tokens
 * then go through timestamps::process_timestamps, and the result's text is built in the way the
 * chosen mode asks for.
 */
#include "tdt/decoder_tdt.hpp"

#include <algorithm>
#include <string_view>

#include "tdt/unicode.hpp"

namespace tdtkit::decoder_tdt {
namespace {

using decoder::TimedToken;

// The encoder reduces the 10 ms feature frames by eight: 0.08 s per encoder frame.
constexpr std::uint64_t kHopSize = 160;
constexpr std::uint64_t kSubsampling = 8;
constexpr float kSampleRate = 16000.0F;
// The end time given to the final token, which has no following frame to end at.
constexpr float kLastTokenSpan = 0.01F;

// One encoder frame spans 160 * 8 = 1280 samples, so frame 5 starts at 5 * 1280 / 16000 = 0.4 s.
float frame_time(std::uint64_t frame) {
    return static_cast<float>(frame * kHopSize * kSubsampling) / kSampleRate;
}

// Copies the text, turning each occurrence of kMark into one space, e.g. kMark followed by "the"
// becomes " the".
std::string replace_word_marks(std::string_view text) {
    constexpr std::string_view kMark = "\u2581";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with(kMark)) {
            out += ' ';
            i += kMark.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// A digit run written right after a word gets a space ("is 42", "a 5"), not after one letter
// other than "a" ("x5").
bool needs_digit_space(std::string_view transcript, std::string_view text) {
    if (transcript.empty() || text.starts_with(' ')) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const std::u32string chars = unicode::decode(transcript);
    std::size_t letters = 0;
    // Counts the alphabetic code points at the end of the transcript so far, stopping at the first
    // non-letter; "is" gives 2 and "x" gives 1.
    for (auto it = chars.rbegin(); it != chars.rend() && unicode::is_alphabetic(*it); ++it) ++letters;
    return letters >= 2 || (letters == 1 && chars.back() == U'a');
}

bool is_special(std::string_view raw) {
    // "<unk>" passes through as ordinary text; any other token wrapped in angle brackets is
    // special and skipped.
    return !raw.empty() && raw.front() == '<' && raw.back() == '>' && raw != "<unk>";
}

}  // namespace

decoder::TranscriptionResult ParakeetTDTDecoder::decode_with_timestamps(
    std::span<const std::uint64_t> ids, std::span<const std::uint64_t> frames,
    std::optional<timestamps::TimestampMode> mode) const {
    std::string transcript;
    std::vector<TimedToken> tokens;
    // Only pairs present in both lists are decoded; any extra entries in the longer list are
    // ignored.
    for (std::size_t i = 0; i < ids.size() && i < frames.size(); ++i) {
        const std::uint64_t id = ids[i];
        // An out-of-vocabulary id is skipped silently, but its frame still serves as the end time
        // of the token before it.
        if (id >= vocab_.size()) continue;
        const float start = frame_time(frames[i]);
        // A token ends where the next entry's frame starts, e.g. frames 3 and 5 give 0.24 s to
        // 0.40 s; the last entry ends 0.01 s after its start.
        const float end = i + 1 < frames.size() ? frame_time(frames[i + 1]) : start + kLastTokenSpan;
        const std::string& raw = vocab_.tokens[id];
        std::string text = replace_word_marks(raw);
        // The check sees the transcript built so far, so "is" followed by the token "42" becomes
        // "is 42".
        if (needs_digit_space(transcript, text)) text.insert(text.begin(), ' ');
        if (is_special(raw)) continue;
        transcript += text;
        tokens.push_back({std::move(text), start, end});
    }

    // Without a mode, token timestamps are produced.
    const timestamps::TimestampMode m = mode.value_or(timestamps::TimestampMode::Tokens);
    decoder::TranscriptionResult result;
    result.tokens = timestamps::process_timestamps(tokens, m);
    switch (m) {
        case timestamps::TimestampMode::Tokens:
            // Tokens mode returns the concatenated transcript trimmed by unicode::trim, which
            // takes care of the space a leading word mark adds.
            result.text = std::string(unicode::trim(transcript));
            break;
        case timestamps::TimestampMode::Words:
            result.text = timestamps::format_sentence(result.tokens);
            break;
        case timestamps::TimestampMode::Sentences:
            // The processed sentence entries are joined with single spaces.
            for (std::size_t i = 0; i < result.tokens.size(); ++i) {
                if (i > 0) result.text += ' ';
                result.text += result.tokens[i].text;
            }
            break;
    }
    return result;
}

}  // namespace tdtkit::decoder_tdt
