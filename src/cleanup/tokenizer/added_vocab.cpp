/*
 * Parses the added tokens of a tokenizer definition and cuts text at their occurrences before the
 * model tokenizes the rest. The constructor indexes the tokens by content and by id and files each
 * non-empty token under one of two matchers: under its normalized form when the token is
 * normalized and a normalizer exists, under its raw content otherwise. `split` scans byte by byte
 * for the longest pattern, applies the single-word and strip rules, and returns plain segments and
 * token segments in text order.
 */
#include "cleanup/tokenizer/added_vocab.hpp"

#include <algorithm>

#include "cleanup/tokenizer/unicode.hpp"
#include "common/text.hpp"

namespace cleanup::tokenizer {

namespace {

bool is_word_char(char32_t c) {
    return unicode::is_alphanumeric(c) || c == '_';
}

bool ends_with_word(std::string_view text) {
    if (text.empty()) return false;
    // Looks at the whole UTF-8 character that holds the last byte, not at the byte alone.
    std::size_t start = velnor::text::sequence_start(text, text.size() - 1);
    return is_word_char(velnor::text::next(text, start));
}

bool starts_with_word(std::string_view text) {
    if (text.empty()) return false;
    std::size_t pos = 0;
    return is_word_char(velnor::text::next(text, pos));
}

}  // namespace

AddedToken parse_added_token(const Json& def) {
    if (!def.is_object()) throw LoadError("added token is not an object");
    AddedToken t;
    const Json& id = field(def, "id", "added token");
    // Ids must be non-negative integers that fit in 32 bits; `normalized` defaults to true for
    // tokens that are not special.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xFFFFFFFFULL)
        throw LoadError("added token: `id` is not a token id");
    t.id = id.get<std::uint32_t>();
    t.content = string_field(def, "content", "added token");
    t.single_word = bool_field(def, "single_word", "added token", false);
    t.lstrip = bool_field(def, "lstrip", "added token", false);
    t.rstrip = bool_field(def, "rstrip", "added token", false);
    t.special = bool_field(def, "special", "added token", false);
    t.normalized = bool_field(def, "normalized", "added token", !t.special);
    return t;
}

AddedVocab::AddedVocab(std::vector<AddedToken> tokens, const Normalizer* normalizer)
    : tokens_(std::move(tokens)) {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        const AddedToken& t = tokens_[i];
        // When contents or ids repeat, the lookups keep the last definition, while every entry
        // still gets its own pattern.
        by_content_.insert_or_assign(t.content, i);
        by_id_.insert_or_assign(t.id, i);
        if (t.content.empty()) continue;
        Matcher& matcher = t.normalized && normalizer != nullptr ? normalized_ : raw_;
        std::string pattern =
            t.normalized && normalizer != nullptr ? normalizer->normalize(t.content) : t.content;
        if (pattern.empty()) continue;
        // Only bytes that begin some pattern make the scan try the patterns at a position.
        matcher.first_bytes[static_cast<unsigned char>(pattern.front())] = true;
        matcher.patterns.emplace_back(std::move(pattern), i);
    }
}

std::vector<Segment> AddedVocab::split(std::string_view text, const Matcher& matcher, bool at_start) const {
    std::vector<Segment> out;
    std::size_t start_offset = 0;
    auto push_text = [&](std::size_t b, std::size_t e) {
        // Only a plain segment at offset 0, in text that is itself at the start, is marked
        // `at_start`.
        if (e > b) out.push_back({std::string(text.substr(b, e - b)), std::nullopt, at_start && b == 0});
    };
    for (std::size_t pos = 0; pos < text.size();) {
        // Leftmost-longest match among the patterns.
        const std::pair<std::string, std::size_t>* best = nullptr;
        if (matcher.first_bytes[static_cast<unsigned char>(text[pos])]) {
            for (const auto& candidate : matcher.patterns) {
                // Among patterns of equal length, the one listed first is kept.
                if (text.compare(pos, candidate.first.size(), candidate.first) == 0 &&
                    (best == nullptr || candidate.first.size() > best->first.size()))
                    best = &candidate;
            }
        }
        if (best == nullptr) {
            ++pos;
            continue;
        }
        const AddedToken& token = tokens_[best->second];
        std::size_t start = pos;
        std::size_t stop = pos + best->first.size();
        pos = stop;
        if (token.single_word) {
            const bool start_space = start == 0 || !ends_with_word(text.substr(0, start));
            const bool stop_space = stop == text.size() || !starts_with_word(text.substr(stop));
            // A rejected single-word match stays in the plain text and the scan resumes after it,
            // so no match overlapping it is tried; a token found with word characters on either
            // side is not cut.
            if (!start_space || !stop_space) continue;
        }
        if (token.lstrip) {
            const std::string_view before = velnor::text::trim_end(text.substr(0, start));
            // Leading whitespace joins the token but never reaches back into the previous token:
            // in "x  <m>" the token segment becomes "  <m>".
            start = std::max(before.size(), start_offset);
        }
        if (token.rstrip) {
            const std::string_view after = text.substr(stop);
            // Trailing whitespace is taken into the token the same way, and the scan resumes after
            // it.
            stop += after.size() - velnor::text::trim_start(after).size();
            pos = stop;
        }
        push_text(start_offset, start);
        out.push_back({std::string(text.substr(start, stop - start)), token.id, false});
        start_offset = stop;
    }
    push_text(start_offset, text.size());
    return out;
}

std::optional<std::uint32_t> AddedVocab::id(std::string_view content) const {
    const auto it = by_content_.find(content);
    if (it == by_content_.end()) return std::nullopt;
    return tokens_[it->second].id;
}

const AddedToken* AddedVocab::token(std::uint32_t id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

bool AddedVocab::is_special(std::string_view content) const {
    const auto it = by_content_.find(content);
    return it != by_content_.end() && tokens_[it->second].special;
}

}  // namespace cleanup::tokenizer
