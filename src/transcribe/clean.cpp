/*
 * Strips model markers from a transcript in three passes: tag spans first, then every "<unk>",
 * then every "<pad>". It then rebuilds the text from its white-space-separated pieces, joined by
 * single spaces.
 */
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "transcribe/transcribe.hpp"

namespace transcribe {
namespace {

// Each removal restarts from the beginning: "<|a<|b|>" loses the span from the first "<|".
void remove_tag_spans(std::string& text) {
    for (;;) {
        const std::size_t open = text.find("<|");
        if (open == std::string::npos) return;
        const std::size_t close = text.find("|>", open);  // the bar of "<|" may close it: "<|>"
        if (close == std::string::npos) return;
        text.erase(open, close + 2 - open);
    }
}

// Scans left to right and skips each match whole, so matches never overlap and text joined by a
// removal is not rescanned in the same pass: "<<unk>unk>" becomes "<unk>".
std::string remove_all(std::string_view text, std::string_view needle) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with(needle)) {
            i += needle.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

std::string clean_transcript(std::string text) {
    remove_tag_spans(text);
    // "<pad>" goes after "<unk>", so a "<pad>" joined by removing "<unk>" is removed too:
    // "<pa<unk>d>" becomes "<pad>", then "".
    text = remove_all(remove_all(text, "<unk>"), "<pad>");
    std::string out;
    for (const std::string_view piece : velnor::text::split_white_space(text)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

}  // namespace transcribe
