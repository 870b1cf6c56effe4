/*
 * Splits text into sentences at terminator characters and packs whole sentences into chunks of
 * about 500 characters, counted as decoded code points. is_truncated compares a cleaned output
 * with its raw input to decide whether the output was cut short.
 */
#include "cleanup/cleanup.hpp"
#include "cleanup/tokenizer/unicode.hpp"
#include "common/text.hpp"

namespace cleanup {

namespace uni = tokenizer::unicode;

namespace {

constexpr size_t kChunkChars = 500;

// ASCII and full-width sentence enders plus the newline; each terminator stays at the end of the
// sentence it closes.
bool is_terminator(char32_t c) {
    switch (c) {
        case U'\n':
        case U'!':
        case U'.':
        case U';':
        case U'?':
        case U'\uFF01':
        case U'\uFF1B':
        case U'\uFF1F':
        case U'\u3002':
            return true;
        default:
            return false;
    }
}

// Alphanumeric characters, each lower-cased on its own; everything else dropped.
std::string normal_form(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = velnor::text::next(text, pos);
        if (uni::is_alphanumeric(c)) out += uni::lower_char(c);
    }
    return out;
}

}  // namespace

std::vector<std::string> chunk_for_cleanup(std::string_view text) {
    struct Sentence {
        std::string_view text;
        size_t chars;
    };
    std::vector<Sentence> sentences;
    size_t begin = 0;
    size_t chars = 0;
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = velnor::text::next(text, pos);
        ++chars;
        if (is_terminator(c)) {
            sentences.push_back({text.substr(begin, pos - begin), chars});
            begin = pos;
            chars = 0;
        }
    }
    // A trailing piece with no terminator becomes a last sentence unless it is only white space.
    if (begin < text.size() && !velnor::text::is_blank(text.substr(begin)))
        sentences.push_back({text.substr(begin), chars});

    std::vector<std::string> chunks;
    std::string current;
    size_t current_chars = 0;
    auto flush = [&] {
        const std::string_view trimmed = velnor::text::trim(current);
        if (!trimmed.empty()) chunks.emplace_back(trimmed);
        current.clear();
        current_chars = 0;
    };
    for (const auto& s : sentences) {
        // The limit only decides when to start a new chunk, so a single sentence over 500
        // characters still forms a chunk of its own; e.g. sentences of 300 and 250 characters go
        // into two chunks.
        if (!current.empty() && current_chars + s.chars > kChunkChars) flush();
        current += s.text;
        current_chars += s.chars;
    }
    flush();
    return chunks;
}

bool is_truncated(std::string_view raw, std::string_view cleaned) {
    const std::string haystack = normal_form(cleaned);
    // An output with no letters or digits counts as truncated.
    if (haystack.empty()) return true;
    const auto words = velnor::text::split_white_space(raw);
    // Only the last raw word with at least three normalized characters decides. The output is
    // taken as cut short when that word is absent or its last occurrence starts in the first 55%
    // of the normalized output; e.g. a size of 200 and a position of 100 give 10000 < 11000, so
    // truncated.
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        const std::string key = normal_form(*it);
        if (velnor::text::count_chars(key) < 3) continue;
        const size_t p = haystack.rfind(key);
        if (p == std::string::npos) return true;
        return p * 100 < haystack.size() * 55;
    }
    return false;
}

}  // namespace cleanup
