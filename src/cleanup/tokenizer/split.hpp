#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cleanup/tokenizer/components.hpp"
#include "cleanup/tokenizer/regex.hpp"

namespace cleanup::tokenizer {

// A literal or regular-expression pattern: {"String": ...} or {"Regex": ...}.
class Pattern {
  public:
    static Pattern parse(const Json& def, std::string_view component);
    static Pattern from_regex(std::string_view regex);
    std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;
    std::string replace_all(std::string_view text, std::string_view content) const;

  private:
    std::string literal_;
    std::optional<Regex> regex_;
};

enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

SplitBehavior parse_behavior(const Json& value, std::string_view component);

// A cover of the text by consecutive byte ranges, each marked as a match of the pattern or not.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool is_match = false;
};

// Gaps between the given (sorted, non-overlapping) matches become non-matching spans.
std::vector<Span> spans_from_matches(std::string_view text,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& matches);
// Every character for which `pred` holds is a match of its own.
std::vector<Span> spans_from_chars(std::string_view text, const std::function<bool(char32_t)>& pred);
std::vector<std::pair<std::size_t, std::size_t>> find_literal(std::string_view text, std::string_view needle);
void invert(std::vector<Span>& spans);

// Applies the behaviour to the spans of `piece.text` and appends the non-empty results to `out`.
void split_piece(const Piece& piece, std::vector<Span> spans, SplitBehavior behavior,
                 std::vector<Piece>& out);

// Runs `splitter` on every piece, replacing the list by the concatenated results.
void split_all(std::vector<Piece>& pieces,
               const std::function<void(const Piece&, std::vector<Piece>&)>& splitter);

}  // namespace cleanup::tokenizer
