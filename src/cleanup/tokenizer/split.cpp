/*
 * Supplies the splitting machinery used by the pre-tokenizers. Patterns find byte ranges, those
 * ranges become a full cover of the text as Span values, and split_piece folds the spans into
 * output pieces according to a SplitBehavior. Pattern holds either a literal or a compiled Regex,
 * and parse reports every problem as LoadError naming the component. split_all applies a per-piece
 * splitter across a whole list and swaps in the result.
 */
#include "cleanup/tokenizer/split.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace cleanup::tokenizer {

Pattern Pattern::parse(const Json& def, std::string_view component) {
    const Json& pattern = field(def, "pattern", component);
    Pattern out;
    if (pattern.is_object()) {
        // When both keys are present, String wins.
        if (const auto it = pattern.find("String"); it != pattern.end() && it->is_string()) {
            out.literal_ = it->get<std::string>();
            return out;
        }
        if (const auto it = pattern.find("Regex"); it != pattern.end() && it->is_string()) {
            try {
                out.regex_.emplace(it->get<std::string>());
            } catch (const std::runtime_error& e) {
                // Compile failures are rethrown as LoadError prefixed with the component name.
                throw LoadError(std::string(component) + ": " + e.what());
            }
            return out;
        }
    }
    throw LoadError(std::string(component) + ": `pattern` must be {\"String\": ...} or {\"Regex\": ...}");
}

Pattern Pattern::from_regex(std::string_view regex) {
    Pattern out;
    out.regex_.emplace(regex);
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view text) const {
    // An empty literal finds nothing, so it splits nothing.
    if (regex_) return regex_->find_all(text);
    return find_literal(text, literal_);
}

std::string Pattern::replace_all(std::string_view text, std::string_view content) const {
    std::string out;
    std::size_t last = 0;
    // Matches arrive in order without overlap, so each gap is copied once and every match is
    // replaced by content.
    for (const auto& [b, e] : find_all(text)) {
        out.append(text.substr(last, b - last));
        out.append(content);
        last = e;
    }
    out.append(text.substr(last));
    return out;
}

SplitBehavior parse_behavior(const Json& value, std::string_view component) {
    if (value.is_string()) {
        const std::string name = value.get<std::string>();
        if (name == "Removed") return SplitBehavior::removed;
        if (name == "Isolated") return SplitBehavior::isolated;
        if (name == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
        if (name == "MergedWithNext") return SplitBehavior::merged_with_next;
        if (name == "Contiguous") return SplitBehavior::contiguous;
        throw LoadError(std::string(component) + ": unknown split behavior `" + name + "`");
    }
    throw LoadError(std::string(component) + ": split behavior is not a string");
}

std::vector<Span> spans_from_matches(std::string_view text,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& matches) {
    std::vector<Span> spans;
    std::size_t prev = 0;
    // A zero-length match still becomes a match span, and split_piece drops the empty cut. For
    // example, 6 bytes with matches (1,2) and (4,6) give a gap (0,1), a match (1,2), a gap (2,4)
    // and a match (4,6), with no trailing gap.
    for (const auto& [b, e] : matches) {
        if (prev != b) spans.push_back({prev, b, false});
        spans.push_back({b, e, true});
        prev = e;
    }
    if (prev != text.size()) spans.push_back({prev, text.size(), false});
    return spans;
}

std::vector<Span> spans_from_chars(std::string_view text, const std::function<bool(char32_t)>& pred) {
    std::vector<Span> spans;
    std::size_t run_start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        // next decodes one character and moves pos past it, so spans hold whole UTF-8 characters;
        // characters that fail the predicate collect into one run.
        if (pred(velnor::text::next(text, pos))) {
            if (run_start != start) spans.push_back({run_start, start, false});
            spans.push_back({start, pos, true});
            run_start = pos;
        }
    }
    if (run_start != text.size()) spans.push_back({run_start, text.size(), false});
    return spans;
}

std::vector<std::pair<std::size_t, std::size_t>> find_literal(std::string_view text,
                                                              std::string_view needle) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (needle.empty()) return out;
    // The search resumes after each match, so matches never overlap: "aaaa" with "aa" gives (0,2)
    // and (2,4).
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size()))
        out.emplace_back(pos, pos + needle.size());
    return out;
}

void invert(std::vector<Span>& spans) {
    for (auto& span : spans) span.is_match = !span.is_match;
}

void split_piece(const Piece& piece, std::vector<Span> spans, SplitBehavior behavior,
                 std::vector<Piece>& out) {
    // (range, remove) pairs, built the way each behaviour folds matches into neighbours.
    struct Cut {
        std::size_t begin, end;
        bool remove;
    };
    std::vector<Cut> cuts;
    switch (behavior) {
        case SplitBehavior::isolated:
            for (const auto& s : spans) cuts.push_back({s.begin, s.end, false});
            break;
        case SplitBehavior::removed:
            for (const auto& s : spans) cuts.push_back({s.begin, s.end, s.is_match});
            break;
        // Adjacent spans with the same flag join, so character-by-character matches such as
        // consecutive digits form one piece.
        case SplitBehavior::contiguous: {
            bool previous_match = false;
            for (const auto& s : spans) {
                if (s.is_match == previous_match && !cuts.empty())
                    cuts.back().end = s.end;
                else
                    cuts.push_back({s.begin, s.end, false});
                previous_match = s.is_match;
            }
            break;
        }
        // A match joins the cut before it, unless that cut ended with a match or there is none:
        // "a-b" split at "-" gives "a-" and "b".
        case SplitBehavior::merged_with_previous: {
            bool previous_match = false;
            for (const auto& s : spans) {
                if (s.is_match && !previous_match && !cuts.empty())
                    cuts.back().end = s.end;
                else
                    cuts.push_back({s.begin, s.end, false});
                previous_match = s.is_match;
            }
            break;
        }
        // Walking backwards, a match joins the cut after it, so "a-b" gives "a" and "-b";
        // reversing at the end restores text order.
        case SplitBehavior::merged_with_next: {
            bool previous_match = false;
            for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
                if (it->is_match && !previous_match && !cuts.empty())
                    cuts.back().begin = it->begin;
                else
                    cuts.push_back({it->begin, it->end, false});
                previous_match = it->is_match;
            }
            std::reverse(cuts.begin(), cuts.end());
            break;
        }
    }
    for (const auto& cut : cuts) {
        // Removed matches and empty ranges, such as zero-length matches, produce no piece.
        if (cut.remove || cut.end <= cut.begin) continue;
        // Only the cut that starts at byte 0 of an at_start piece keeps the flag.
        out.push_back({piece.text.substr(cut.begin, cut.end - cut.begin), piece.at_start && cut.begin == 0});
    }
}

void split_all(std::vector<Piece>& pieces,
               const std::function<void(const Piece&, std::vector<Piece>&)>& splitter) {
    std::vector<Piece> out;
    out.reserve(pieces.size());
    // The splitter appends to a fresh list while reading each input piece, and the input is
    // replaced only at the end.
    for (const auto& piece : pieces) splitter(piece, out);
    pieces = std::move(out);
}

}  // namespace cleanup::tokenizer
