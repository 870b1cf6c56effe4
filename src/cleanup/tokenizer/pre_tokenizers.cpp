/*
 * Builds pre-tokenizers from JSON definitions; each one turns a list of pieces into a finer list.
 * Most of them go through split_all, which hands every piece to a splitter lambda and replaces the
 * list with whatever the lambda appended. The splitters describe a piece's text as match and
 * non-match spans, taken from a regex, a literal or a per-character predicate, and split_piece
 * then cuts the piece according to a SplitBehavior. make_pre_tokenizer picks the class from the
 * `type` field, and a Sequence nests further definitions that run in turn. Each piece's at_start
 * flag is passed on, so start-only rules can tell where the text began.
 */
#include <memory>

#include "cleanup/tokenizer/byte_level.hpp"
#include "cleanup/tokenizer/components.hpp"
#include "cleanup/tokenizer/split.hpp"
#include "cleanup/tokenizer/unicode.hpp"
#include "common/text.hpp"

namespace cleanup::tokenizer {

namespace {

// Runs each part in order on the whole list, so a later part sees the pieces the earlier ones
// produced.
class SequencePreTokenizer final : public PreTokenizer {
  public:
    explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts)
        : parts_(std::move(parts)) {}
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        for (const auto& part : parts_) part->pre_tokenize(pieces);
    }

  private:
    std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// Every character for which the predicate holds becomes its own match span, and the behaviour
// decides whether it is dropped, kept apart or merged with a neighbour.
class CharSplitter final : public PreTokenizer {
  public:
    CharSplitter(bool (*pred)(char32_t), SplitBehavior behavior) : pred_(pred), behavior_(behavior) {}
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        split_all(pieces, [&](const Piece& piece, std::vector<Piece>& out) {
            split_piece(piece, spans_from_chars(piece.text, pred_), behavior_, out);
        });
    }

  private:
    bool (*pred_)(char32_t);
    SplitBehavior behavior_;
};

class SplitPreTokenizer final : public PreTokenizer {
  public:
    SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert_matches)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert_matches) {}
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        split_all(pieces, [&](const Piece& piece, std::vector<Piece>& out) {
            auto spans = spans_from_matches(piece.text, pattern_.find_all(piece.text));
            // Inverting before the behaviour is applied makes the behaviour act on the text
            // between matches; with removed, the gaps are kept and the matches dropped.
            if (invert_) invert(spans);
            split_piece(piece, std::move(spans), behavior_, out);
        });
    }

  private:
    Pattern pattern_;
    SplitBehavior behavior_;
    bool invert_;
};

// Which pieces get the replacement put in front: every piece, only a piece flagged at_start, or
// none.
enum class PrependScheme { always, first, never };

class MetaspacePreTokenizer final : public PreTokenizer {
  public:
    MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
        : replacement_(velnor::text::encode(replacement)), scheme_(scheme), split_(split) {}
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        split_all(pieces, [&](const Piece& piece, std::vector<Piece>& out) {
            // Spaces are replaced byte by byte, which works on UTF-8 because a space byte never
            // occurs inside a multi-byte character.
            Piece replaced{{}, piece.at_start};
            replaced.text.reserve(piece.text.size() + 8);
            for (char c : piece.text) {
                if (c == ' ')
                    replaced.text += replacement_;
                else
                    replaced.text.push_back(c);
            }
            // A piece that already begins with the replacement, for example one that began with a
            // space, gets no second one.
            const bool starts = replaced.text.compare(0, replacement_.size(), replacement_) == 0;
            if (!starts &&
                (scheme_ == PrependScheme::always || (scheme_ == PrependScheme::first && piece.at_start)))
                replaced.text = replacement_ + replaced.text;
            if (!split_) {
                if (!replaced.text.empty()) out.push_back(std::move(replaced));
                return;
            }
            // Each replacement starts a new piece together with the text after it. With the
            // default U+2581 (three bytes) and scheme always, "hello world" becomes
            // "▁hello▁world", which is cut at bytes 0 and 8 into "▁hello" and "▁world".
            split_piece(replaced,
                        spans_from_matches(replaced.text, find_literal(replaced.text, replacement_)),
                        SplitBehavior::merged_with_next, out);
        });
    }

  private:
    std::string replacement_;
    PrependScheme scheme_;
    bool split_;
};

// The alternatives take contractions, then runs of letters, of digits or of other non-space
// characters, each with at most one leading space, then whitespace. The lookahead in \s+(?!\S)
// stops a whitespace run one character before a word, so the last space joins the word: "a   b"
// yields "a", "  " and " b".
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPreTokenizer final : public PreTokenizer {
  public:
    ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
        : add_prefix_space_(add_prefix_space),
          regex_(use_regex ? std::optional<Regex>(Regex(kByteLevelPattern)) : std::nullopt) {}
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        split_all(pieces, [&](const Piece& piece, std::vector<Piece>& out) {
            Piece prefixed = piece;
            // An empty piece becomes a single space here, so it is not dropped.
            if (add_prefix_space_ && (prefixed.text.empty() || prefixed.text.front() != ' '))
                prefixed.text = " " + prefixed.text;
            // The index of the first piece this call appends, so the loop below byte-encodes only
            // the pieces made from this piece and never re-encodes earlier ones.
            const std::size_t first = out.size();
            // Every span, matched or not, becomes its own piece.
            if (regex_)
                split_piece(prefixed, spans_from_matches(prefixed.text, regex_->find_all(prefixed.text)),
                            SplitBehavior::isolated, out);
            else if (!prefixed.text.empty())
                out.push_back(std::move(prefixed));
            for (std::size_t i = first; i < out.size(); ++i)
                out[i].text = byte_level::encode_bytes(out[i].text);
        });
    }

  private:
    bool add_prefix_space_;
    std::optional<Regex> regex_;
};

// These wrappers give CharSplitter plain function pointers of the type it stores.
bool is_whitespace_char(char32_t c) {
    return velnor::text::is_white_space(c);
}
bool is_punctuation_char(char32_t c) {
    return unicode::is_punctuation(c);
}
bool is_numeric_char(char32_t c) {
    return unicode::is_numeric(c);
}

// An explicit `prepend_scheme` wins, and null counts as absent. Only then does the boolean
// `add_prefix_space` (default true) choose between always and never.
PrependScheme parse_scheme(const Json& def) {
    if (const auto it = def.find("prepend_scheme"); it != def.end() && !it->is_null()) {
        if (!it->is_string()) throw LoadError("Metaspace: `prepend_scheme` is not a string");
        const std::string name = it->get<std::string>();
        if (name == "always") return PrependScheme::always;
        if (name == "first") return PrependScheme::first;
        if (name == "never") return PrependScheme::never;
        throw LoadError("Metaspace: unknown prepend scheme `" + name + "`");
    }
    return bool_field(def, "add_prefix_space", "Metaspace", true) ? PrependScheme::always
                                                                  : PrependScheme::never;
}

}  // namespace

// A null definition yields no pre-tokenizer, and the pipeline then skips this stage; an unknown
// type throws LoadError.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& def) {
    if (def.is_null()) return nullptr;
    const std::string type = type_of(def, "pre-tokenizer");
    if (type == "Sequence") {
        return std::make_unique<SequencePreTokenizer>(
            make_parts<PreTokenizer>(def, "pretokenizers", make_pre_tokenizer));
    }
    if (type == "Metaspace")
        return std::make_unique<MetaspacePreTokenizer>(char_field(def, "replacement", type, U'\u2581'),
                                                       parse_scheme(def),
                                                       bool_field(def, "split", type, true));
    // The regex matches words and punctuation runs. Inverting it and removing the inverted matches
    // discards only the whitespace between them, so "a, b" becomes "a", "," and "b".
    if (type == "Whitespace")
        return std::make_unique<SplitPreTokenizer>(Pattern::from_regex(R"(\w+|[^\w\s]+)"),
                                                   SplitBehavior::removed, true);
    if (type == "WhitespaceSplit")
        return std::make_unique<CharSplitter>(is_whitespace_char, SplitBehavior::removed);
    if (type == "Split") {
        Pattern pattern = Pattern::parse(def, type);
        return std::make_unique<SplitPreTokenizer>(std::move(pattern),
                                                   parse_behavior(field(def, "behavior", type), type),
                                                   bool_field(def, "invert", type, false));
    }
    // A missing or null behavior means isolated.
    if (type == "Punctuation") {
        const auto it = def.find("behavior");
        const SplitBehavior behavior =
            it == def.end() || it->is_null() ? SplitBehavior::isolated : parse_behavior(*it, type);
        return std::make_unique<CharSplitter>(is_punctuation_char, behavior);
    }
    // Contiguous keeps a run of digits together, while isolated gives each digit its own piece:
    // "a12b" becomes "a", "12", "b" or "a", "1", "2", "b".
    if (type == "Digits")
        return std::make_unique<CharSplitter>(
            is_numeric_char, bool_field(def, "individual_digits", type, false) ? SplitBehavior::isolated
                                                                               : SplitBehavior::contiguous);
    if (type == "ByteLevel")
        return std::make_unique<ByteLevelPreTokenizer>(bool_field(def, "add_prefix_space", type, true),
                                                       bool_field(def, "use_regex", type, true));
    throw LoadError("unknown pre-tokenizer type `" + type + "`");
}

}  // namespace cleanup::tokenizer
