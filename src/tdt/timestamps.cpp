/*
 * Regroups the decoder's timed tokens. group_by_words merges subword pieces into words through
 * WordBuilder, which also drops a word that repeats the one before it. group_by_sentences cuts
 * those words after sentence punctuation and joins them with format_sentence. process_timestamps
 * picks one of these or returns the tokens unchanged. A space or U+2581 at the start of a token
 * marks a possible new word.
 */
#include "tdt/timestamps.hpp"

#include <algorithm>
#include <string_view>

#include "tdt/unicode.hpp"

namespace tdtkit::timestamps {
namespace {

using decoder::TimedToken;

constexpr std::string_view kWordMark = "\u2581";

bool joins_without_space(std::string_view text) {
    return text.size() == 1 && std::string_view("!),.:;?").find(text[0]) != std::string_view::npos;
}

// Printable ASCII that is neither a letter, a digit nor a space.
bool is_ascii_punctuation(char32_t c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

class WordBuilder {
  public:
    void start_at(float start) { start_ = start; }
    void append(std::string_view text) { text_ += text; }
    bool empty() const { return text_.empty(); }

    // A word equal (in any letter case) to the one emitted just before it is dropped.
    void emit(float end) {
        // text_ is empty when nothing has started yet or when a blank token already closed the
        // word.
        if (text_.empty()) return;
        std::string lower = unicode::to_lower(text_);
        // Only the last emitted word is compared. So "the The" keeps one word, while "the cat the"
        // keeps all three. A dropped word's time span is discarded, not merged into the previous
        // word.
        if (lower != last_lower_) {
            words_.push_back({text_, start_, end});
            last_lower_ = std::move(lower);
        }
        text_.clear();
    }

    std::vector<TimedToken> take() && { return std::move(words_); }

  private:
    std::string text_;
    float start_ = 0.0F;
    std::string last_lower_;
    std::vector<TimedToken> words_;
};

std::string_view strip_leading(std::string_view s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

}  // namespace

std::string format_sentence(std::span<const TimedToken> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0 && !joins_without_space(words[i].text)) out += ' ';
        out += words[i].text;
    }
    return out;
}

std::vector<TimedToken> group_by_words(std::span<const TimedToken> tokens) {
    WordBuilder word;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const std::string_view s = tokens[k].text;
        const float previous_end = k > 0 ? tokens[k - 1].end : 0.0F;
        // A blank token ends the current word at the previous token's end; for the first token
        // that end is 0.
        if (unicode::trim(s).empty()) {
            word.emit(previous_end);
            continue;
        }
        const bool starts_with_space = s.starts_with(' ') || s.starts_with(kWordMark);
        const std::u32string chars = unicode::decode(s);
        const bool not_all_punct =
            std::any_of(chars.begin(), chars.end(), [](char32_t c) { return !is_ascii_punctuation(c); });
        const std::string_view rest = strip_leading(strip_leading(s, kWordMark), " ");
        const bool apostrophe = rest.starts_with('\'');
        const bool hyphen = rest.starts_with('-');
        // Trace of "▁Hel", "lo", "▁world", ",": "lo" continues, "▁world" starts a word, and "," is
        // all punctuation and unspaced, so it becomes its own word. The output is "Hello",
        // "world", ",". A spaced token continues only if an apostrophe or hyphen follows its
        // marks, as in "▁'s".
        const bool continues =
            k > 0 && (starts_with_space ? (apostrophe || hyphen) : (not_all_punct || apostrophe || hyphen));
        if (continues) {
            // After a blank token the builder is empty, so this token's start opens the word.
            if (word.empty()) word.start_at(tokens[k].start);
        } else {
            word.emit(previous_end);
            word.start_at(tokens[k].start);
        }
        word.append(rest);
    }
    // The last word ends at the last token's end.
    if (!tokens.empty()) word.emit(tokens.back().end);
    return std::move(word).take();
}

namespace {

std::vector<TimedToken> group_by_sentences(std::span<const TimedToken> tokens) {
    const std::vector<TimedToken> words = group_by_words(tokens);
    std::vector<TimedToken> sentences;
    std::vector<TimedToken> current;
    auto close = [&] {
        if (current.empty()) return;
        std::string text = format_sentence(current);
        // A sentence runs from its first word's start to its last word's end.
        if (!text.empty()) sentences.push_back({std::move(text), current.front().start, current.back().end});
        current.clear();
    };
    for (const TimedToken& w : words) {
        current.push_back(w);
        // Any word containing . ? or ! closes a sentence, so a word such as "3.5" closes one as
        // well.
        if (w.text.find_first_of(".?!") != std::string::npos) close();
    }
    close();
    return sentences;
}

}  // namespace

std::vector<TimedToken> process_timestamps(std::span<const TimedToken> tokens, TimestampMode mode) {
    switch (mode) {
        case TimestampMode::Words:
            return group_by_words(tokens);
        case TimestampMode::Sentences:
            return group_by_sentences(tokens);
        case TimestampMode::Tokens:
            break;
    }
    // Tokens mode returns a copy of the input as it is.
    return {tokens.begin(), tokens.end()};
}

}  // namespace tdtkit::timestamps
