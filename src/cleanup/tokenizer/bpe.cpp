/*
 * Builds a byte-pair-encoding word model from its JSON definition and splits words into vocabulary
 * ids with it. `make_bpe` reads the vocabulary, the options and the merge list, and turns each
 * merge into a rule keyed by the pair of ids, with its list position as its rank. `tokenize` first
 * cuts a word into one symbol per character (or per byte, or an unknown token) and links the
 * symbols into a list. It then keeps merging the lowest-ranked adjacent pair until no rule
 * applies.
 */
#include <memory>
#include <queue>
#include <unordered_map>

#include "cleanup/tokenizer/components.hpp"
#include "cleanup/tokenizer/vocab.hpp"
#include "common/text.hpp"

namespace cleanup::tokenizer {

namespace {

struct PairHash {
    std::size_t operator()(std::uint64_t key) const noexcept { return std::hash<std::uint64_t>{}(key); }
};

// Packs an ordered pair into one key with the first id in the high half: (5, 7) gives 5·2³² + 7,
// which differs from the key of (7, 5).
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
}

struct MergeRule {
    // The merge's position in the list; lower ranks merge first.
    std::uint32_t rank = 0;
    std::uint32_t new_id = 0;
};

struct BpeOptions {
    std::optional<std::string> unk_token;
    std::optional<std::string> continuing_subword_prefix;
    std::optional<std::string> end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
};

class Bpe final : public VocabModel {
  public:
    Bpe(Vocab vocab, std::unordered_map<std::uint64_t, MergeRule, PairHash> merges, BpeOptions options)
        : VocabModel(std::move(vocab)), merges_(std::move(merges)), options_(std::move(options)) {}

    void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
        if (word.empty()) return;
        // With ignore_merges, a word that is itself in the vocabulary is taken whole and the
        // merges are skipped.
        if (options_.ignore_merges) {
            if (const auto id = vocab_.id(word)) {
                out.push_back(*id);
                return;
            }
        }
        std::vector<Symbol> symbols = initial_symbols(word);
        merge_all(symbols);
        // Symbols merged into their left neighbour have length 0 and are skipped.
        for (const auto& s : symbols)
            if (s.len != 0) out.push_back(s.id);
    }

    std::size_t vocab_size() const override { return vocab_.size(); }

  private:
    // A node of a doubly linked list inside the vector: prev and next are indexes, -1 at either
    // end, and `len` is the number of bytes covered, 0 once merged away.
    struct Symbol {
        std::uint32_t id;
        std::ptrdiff_t prev;
        std::ptrdiff_t next;
        std::size_t len;
    };

    std::vector<Symbol> initial_symbols(std::string_view word) const {
        std::vector<Symbol> symbols;
        auto add = [&](std::uint32_t id, std::size_t len) {
            const auto index = static_cast<std::ptrdiff_t>(symbols.size());
            symbols.push_back({id, index - 1, index + 1, len});
        };
        // The unknown token waiting to be added (fused over consecutive unknown characters).
        struct Pending {
            bool set = false;
            std::uint32_t id = 0;
            std::size_t len = 0;
        } unk;
        auto flush_unk = [&] {
            if (unk.set) add(unk.id, unk.len);
            unk.set = false;
        };
        for (std::size_t pos = 0; pos < word.size();) {
            const std::size_t start = pos;
            velnor::text::next(word, pos);
            const std::size_t byte_len = pos - start;
            std::string s(word.substr(start, byte_len));
            // Every character but the first carries the continuing-subword prefix, and the last
            // one also carries the end-of-word suffix, before the lookup.
            if (options_.continuing_subword_prefix && start != 0) s = *options_.continuing_subword_prefix + s;
            if (options_.end_of_word_suffix && pos == word.size()) s += *options_.end_of_word_suffix;
            if (const auto id = vocab_.id(s)) {
                flush_unk();
                add(*id, byte_len);
                continue;
            }
            // With byte fallback, a character missing from the vocabulary becomes one byte token
            // per byte of its string (prefix and suffix included), but only if every one of those
            // byte tokens exists.
            if (options_.byte_fallback) {
                std::vector<std::uint32_t> ids;
                for (char b : s) {
                    const auto id = vocab_.id(byte_token(static_cast<unsigned char>(b)));
                    if (!id) break;
                    ids.push_back(*id);
                }
                if (ids.size() == s.size()) {
                    for (auto id : ids) add(id, 1);
                    continue;
                }
            }
            if (options_.unk_token) {
                const auto unk_id = vocab_.id(*options_.unk_token);
                // A configured unknown token that is absent from the vocabulary is an error when a
                // word is tokenized, not when the model loads.
                if (!unk_id)
                    throw std::runtime_error("BPE: unknown token `" + *options_.unk_token +
                                             "` is not in the vocabulary");
                // With fuse_unk, a run of unknown characters grows one pending unknown symbol;
                // otherwise each character gets its own. Without an unknown token, such a
                // character produces nothing.
                if (unk.set && options_.fuse_unk) {
                    unk.len += byte_len;
                } else {
                    flush_unk();
                    unk = {true, *unk_id, byte_len};
                }
            }
        }
        flush_unk();
        // The loop links each symbol to index + 1, so the last link is cut here; the first symbol
        // already has prev -1.
        if (!symbols.empty()) symbols.back().next = -1;
        return symbols;
    }

    void merge_all(std::vector<Symbol>& symbols) const {
        struct Candidate {
            std::uint32_t rank;
            std::size_t pos;
            std::uint32_t new_id;
            // The comparison is inverted so the max-heap yields the lowest rank first and, among
            // equal ranks, the leftmost position.
            bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
        };
        std::priority_queue<Candidate> queue;
        auto rule = [&](std::uint32_t a, std::uint32_t b) -> const MergeRule* {
            const auto it = merges_.find(pair_key(a, b));
            return it == merges_.end() ? nullptr : &it->second;
        };
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
            if (const auto* m = rule(symbols[i].id, symbols[i + 1].id)) queue.push({m->rank, i, m->new_id});
        while (!queue.empty()) {
            const Candidate top = queue.top();
            queue.pop();
            Symbol& current = symbols[top.pos];
            // Queue entries can be stale: the left symbol was merged away, no longer has a right
            // neighbour, or its current pair no longer yields this merge.
            if (current.len == 0 || current.next == -1) continue;
            const auto next_pos = static_cast<std::size_t>(current.next);
            const Symbol right = symbols[next_pos];
            const auto* m = rule(current.id, right.id);
            if (m == nullptr || m->new_id != top.new_id) continue;
            // The left symbol absorbs the right one and takes over its forward link, and the right
            // one's successor is pointed back at it.
            current.id = top.new_id;
            current.len += right.len;
            current.next = right.next;
            symbols[next_pos].len = 0;
            if (right.next > -1 && static_cast<std::size_t>(right.next) < symbols.size())
                symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::ptrdiff_t>(top.pos);
            // The new symbol may form fresh pairs with both neighbours, and those pairs go on the
            // queue. With "a b" (rank 0, giving ab) and "ab c" (rank 1, giving abc) on "abc", a
            // and b merge at position 0, then (ab, c) is queued at position 0 and merges into abc.
            if (current.prev >= 0) {
                const auto prev = static_cast<std::size_t>(current.prev);
                if (const auto* pm = rule(symbols[prev].id, current.id))
                    queue.push({pm->rank, prev, pm->new_id});
            }
            if (current.next >= 0 && static_cast<std::size_t>(current.next) < symbols.size()) {
                if (const auto* nm = rule(current.id, symbols[static_cast<std::size_t>(current.next)].id))
                    queue.push({nm->rank, top.pos, nm->new_id});
            }
        }
    }

    std::unordered_map<std::uint64_t, MergeRule, PairHash> merges_;
    BpeOptions options_;
};

std::optional<std::string> optional_string(const Json& def, std::string_view key) {
    const auto it = def.find(key);
    // An absent option and a null one both mean the option is unset.
    if (it == def.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw LoadError("BPE: field `" + std::string(key) + "` is not a string");
    return it->get<std::string>();
}

}  // namespace

std::unique_ptr<Model> make_bpe(const Json& def) {
    const Json& vocab_def = field(def, "vocab", "BPE");
    if (!vocab_def.is_object()) throw LoadError("BPE: `vocab` is not an object");
    Vocab vocab;
    for (const auto& [token, id] : vocab_def.items()) {
        // Ids must be non-negative integers that fit in 32 bits.
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xFFFFFFFFULL)
            throw LoadError("BPE: id of `" + token + "` is not a token id");
        vocab.add(token, id.get<std::uint32_t>());
    }
    BpeOptions options;
    options.unk_token = optional_string(def, "unk_token");
    options.continuing_subword_prefix = optional_string(def, "continuing_subword_prefix");
    options.end_of_word_suffix = optional_string(def, "end_of_word_suffix");
    options.fuse_unk = bool_field(def, "fuse_unk", "BPE", false);
    options.byte_fallback = bool_field(def, "byte_fallback", "BPE", false);
    options.ignore_merges = bool_field(def, "ignore_merges", "BPE", false);
    if (const auto it = def.find("dropout"); it != def.end() && !it->is_null() && !it->is_number())
        throw LoadError("BPE: `dropout` is not a number");
    // Dropout only matters in training; encoding here is always deterministic.

    std::unordered_map<std::uint64_t, MergeRule, PairHash> merges;
    const Json& merges_def = field(def, "merges", "BPE");
    if (!merges_def.is_array()) throw LoadError("BPE: `merges` is not a list");
    const std::size_t prefix_len =
        options.continuing_subword_prefix ? options.continuing_subword_prefix->size() : 0;
    std::uint32_t rank = 0;
    for (const auto& entry : merges_def) {
        std::string a, b;
        if (entry.is_string()) {
            const std::string text = entry.get<std::string>();
            const auto space = text.find(' ');
            // Exactly one space is allowed, so tokens that contain spaces need the two-element
            // list form.
            if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
                throw LoadError("BPE: merge `" + text + "` is not two tokens separated by one space");
            a = text.substr(0, space);
            b = text.substr(space + 1);
        } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
            a = entry[0].get<std::string>();
            b = entry[1].get<std::string>();
        } else {
            throw LoadError("BPE: a merge is neither \"a b\" nor [\"a\", \"b\"]");
        }
        const auto id_a = vocab.id(a);
        const auto id_b = vocab.id(b);
        if (!id_a || !id_b)
            throw LoadError("BPE: merge `" + a + " " + b + "` uses a token outside the vocabulary");
        // The merged token drops the right part's continuing-subword prefix: with the prefix "##",
        // the merge "un ##able" must find "unable" in the vocabulary.
        const bool b_prefixed =
            prefix_len > 0 && b.compare(0, prefix_len, *options.continuing_subword_prefix) == 0;
        const std::string merged = a + b.substr(b_prefixed ? prefix_len : 0);
        const auto new_id = vocab.id(merged);
        if (!new_id) throw LoadError("BPE: merged token `" + merged + "` is not in the vocabulary");
        // A pair listed twice keeps its later entry and that entry's larger rank.
        merges.insert_or_assign(pair_key(*id_a, *id_b), MergeRule{rank++, *new_id});
    }
    return std::make_unique<Bpe>(std::move(vocab), std::move(merges), std::move(options));
}

}  // namespace cleanup::tokenizer
