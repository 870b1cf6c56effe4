/*
 * Collects the token ids a model may emit when cleaning a given text: the input's ids after its
 * prefix, the encodings of each word's case and ё/е variants with and without a leading space,
 * case-flipped twins of those tokens, common punctuation and the end-of-sequence id. The result is
 * ascending, free of duplicates and negatives, and never holds id 0.
 */
#include <algorithm>
#include <set>

#include "cleanup/cleanup.hpp"
#include "cleanup/tokenizer/unicode.hpp"
#include "common/text.hpp"

namespace cleanup {

namespace uni = tokenizer::unicode;

const std::vector<std::string>& punctuation_list() {
    static const std::vector<std::string> list = {
        ".",      ",",      "!",      "?",      ";",      ":",  "\u2026", "\u2014", "\u2013", "(",      ")",
        "\u00ab", "\u00bb", "\u201e", "\u201c", "\u201d", "\"", "'",      "\u2019", "\u00bf", "\u00a1", "-"};
    return list;
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        const char32_t c = velnor::text::next(text, pos);
        // Apostrophes, hyphens, underscores and the right single quote stay inside a word, so
        // "don't-stop, now" gives "don't-stop" and "now".
        if (uni::is_alphanumeric(c) || c == U'\'' || c == U'-' || c == U'_' || c == U'\u2019') {
            current.append(text.substr(start, pos - start));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t last = 0;
    // Each search resumes after the previous match, so matches never overlap and inserted text is
    // not searched again.
    for (size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, last)) {
        out.append(text.substr(last, pos - last));
        out.append(to);
        last = pos + from.size();
    }
    out.append(text.substr(last));
    return out;
}

// w, lower(w), cap(w), and for each of them the forms with ё/е exchanged.
void surface_forms(const std::string& word, std::set<std::string>& out) {
    const std::string lower = uni::lower_string(word);
    std::string cap;
    if (!lower.empty()) {
        size_t pos = 0;
        // Capitalises only the first code point of the lowercased word, so "ЁЛКА" gives "ёлка" and
        // "Ёлка".
        cap = uni::upper_char(velnor::text::next(lower, pos)) + lower.substr(pos);
    }
    for (const std::string& v : {word, lower, cap}) {
        if (v.empty()) continue;
        out.insert(v);
        const bool has_e = v.find("\u0435") != std::string::npos || v.find("\u0415") != std::string::npos ||
                           v.find("\u0451") != std::string::npos || v.find("\u0401") != std::string::npos;
        if (!has_e) continue;
        // Two variants per form: every ё turned into е, and every е turned into ё; for "ёлка"
        // these are "елка" and "ёлка" again, which the set absorbs.
        out.insert(replace_all(replace_all(v, "\u0451", "\u0435"), "\u0401", "\u0415"));
        out.insert(replace_all(replace_all(v, "\u0435", "\u0451"), "\u0415", "\u0401"));
    }
}

void add_ids(const tokenizer::Tokenizer& tok, const std::string& text, std::set<int64_t>& out) {
    const auto ids = tok.encode(text, false);
    // A text the tokenizer cannot encode adds nothing and raises no error.
    if (!ids) return;
    for (const uint32_t id : *ids) out.insert(static_cast<int64_t>(id));
}

}  // namespace

std::vector<int64_t> build_whitelist(const tokenizer::Tokenizer& tok, std::string_view text,
                                     std::span<const int64_t> input_ids, size_t prefix_len, int64_t eos) {
    std::set<int64_t> ids;
    // Nothing is taken when prefix_len is at or past the input's end.
    for (size_t i = prefix_len; i < input_ids.size(); ++i) ids.insert(input_ids[i]);

    std::set<std::string> forms;
    for (const auto& word : words_of(text)) surface_forms(word, forms);
    for (const auto& form : forms) {
        add_ids(tok, form, ids);
        // The spaced form yields the tokens a word gets when it follows another word.
        add_ids(tok, " " + form, ids);
    }

    static constexpr std::string_view kWordStart = "\u2581";
    std::vector<int64_t> variants;
    // Case variants go into a separate list so that the ids found here are not expanded again in
    // this pass.
    for (const int64_t id : ids) {
        // Ids outside the 32-bit range are not looked up, but stay in the set until the final
        // filter.
        if (id < 0 || id > 0xFFFFFFFFLL) continue;
        const auto token = tok.id_to_token(static_cast<uint32_t>(id));
        if (!token) continue;
        // A token starting with the "▁" word-start mark keeps the mark and has the letter after it
        // flipped: "▁Hello" is looked up as "▁hello", its uppercase form being skipped as
        // unchanged.
        const bool marked = token->compare(0, kWordStart.size(), kWordStart) == 0;
        const std::string prefix = marked ? std::string(kWordStart) : std::string();
        const std::string_view body = std::string_view(*token).substr(prefix.size());
        if (body.empty()) continue;
        size_t pos = 0;
        const char32_t c = velnor::text::next(body, pos);
        if (!uni::is_alphabetic(c)) continue;
        const std::string original = velnor::text::encode(c);
        for (const std::string& mapped : {uni::upper_char(c), uni::lower_char(c)}) {
            if (mapped == original) continue;
            if (const auto found = tok.token_to_id(prefix + mapped + std::string(body.substr(pos))))
                variants.push_back(static_cast<int64_t>(*found));
        }
    }
    ids.insert(variants.begin(), variants.end());

    for (const auto& p : punctuation_list()) {
        add_ids(tok, p, ids);
        add_ids(tok, " " + p, ids);
    }
    ids.insert(eos);
    // Erased after eos is inserted, so an eos of 0 is dropped too.
    ids.erase(0);
    std::vector<int64_t> out;
    for (const int64_t id : ids)
        if (id >= 0) out.push_back(id);
    return out;  // a std::set iterates in ascending order
}

}  // namespace cleanup
