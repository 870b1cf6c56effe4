/*
 * Builds a Unigram model from its JSON definition and segments text with it. make_unigram reads
 * [token, score] pairs, giving each entry the id of its position, and passes vocabulary, scores,
 * unknown id and byte fallback flag to the model. tokenize first runs a Viterbi search that picks
 * the segmentation with the highest summed score, then maps each piece to its id, falling back to
 * per-byte tokens and then to the unknown id; with neither available it throws.
 */
#include <limits>
#include <memory>

#include "cleanup/tokenizer/components.hpp"
#include "cleanup/tokenizer/vocab.hpp"
#include "common/text.hpp"

namespace cleanup::tokenizer {

namespace {

constexpr double kUnknownPenalty = 10.0;

class Unigram final : public VocabModel {
  public:
    Unigram(Vocab vocab, std::vector<double> scores, std::optional<std::uint32_t> unk_id, bool byte_fallback)
        : VocabModel(std::move(vocab)),
          scores_(std::move(scores)),
          unk_id_(unk_id),
          byte_fallback_(byte_fallback) {
        double min_score = std::numeric_limits<double>::max();
        for (double s : scores_) min_score = std::min(min_score, s);
        // Unknown pieces score 10 below the worst vocabulary score, so a segmentation of known
        // pieces beats one using an unknown character wherever both are possible. Example: scores
        // {-2.5, -7.0} give -17.0; an empty vocabulary gives -10.0.
        unk_score_ = (scores_.empty() ? 0.0 : min_score) - kUnknownPenalty;
    }

    void tokenize(std::string_view text, std::vector<std::uint32_t>& out) const override {
        for (std::string_view piece : viterbi(text)) {
            if (const auto id = vocab_.id(piece)) {
                out.push_back(*id);
                continue;
            }
            // A fused unknown piece is not in the vocabulary, so it is spelled out byte by byte
            // when allowed; append_bytes adds nothing unless every byte has a token.
            if (byte_fallback_ && append_bytes(piece, out)) continue;
            if (!unk_id_)
                throw std::runtime_error(
                    "Unigram: text has no known token and the model has no unknown token");
            out.push_back(*unk_id_);
        }
    }

    // Counts every entry of the definition list, repeated token texts included, so it can exceed
    // the vocabulary's number of distinct tokens.
    std::size_t vocab_size() const override { return scores_.size(); }

  private:
    // Best path ending at one byte offset: its total score, the offset where its last piece
    // begins, that piece's id, and whether any path reaches this offset yet.
    struct Node {
        double score = 0.0;
        std::size_t start = 0;
        std::uint32_t id = 0;
        bool set = false;
    };

    // Best segmentation by summed piece scores; consecutive unknown pieces are fused.
    std::vector<std::string_view> viterbi(std::string_view text) const {
        const std::size_t size = text.size();
        // One node per byte boundary; best[0] is the empty prefix with score 0, so the search
        // needs no special first case.
        std::vector<Node> best(size + 1);
        best.at(0).set = true;
        const std::size_t max_len = vocab_.max_token_bytes();
        for (std::size_t start = 0; start < size;) {
            // best[start] is always set here: every character boundary gets at least one candidate
            // from the boundary before it, either a one-character vocabulary piece or the unknown
            // fallback below.
            const double base = best[start].score;
            const std::size_t char_len = velnor::text::char_length(text, start);
            bool has_single = false;
            // Extends the candidate one whole character at a time, so pieces never split a UTF-8
            // sequence, and stops once the piece would be longer than the longest vocabulary
            // token.
            for (std::size_t end = start + char_len; end <= size && end - start <= max_len;) {
                if (const auto id = vocab_.id(text.substr(start, end - start))) {
                    const double candidate = base + scores_[*id];
                    Node& node = best[end];
                    if (!node.set || candidate > node.score) node = {candidate, start, *id, true};
                    if (end - start == char_len) has_single = true;
                }
                if (end >= size) break;
                end += velnor::text::char_length(text, end);
            }
            // Without a one-character vocabulary piece the next boundary could be unreachable, so
            // the character is taken as an unknown piece. Example: for "ab" with only "ab" in the
            // vocabulary, best[1] comes from this fallback while best[2] still takes "ab" from
            // offset 0.
            if (!has_single) {
                const double candidate = base + unk_score_;
                Node& node = best[start + char_len];
                if (!node.set || candidate > node.score) node = {candidate, start, unk_id_.value_or(0), true};
            }
            start += char_len;
        }
        std::vector<std::string_view> pieces;
        std::size_t unk_end = 0;
        bool in_unk = false;
        // Walks back from the end along each node's start, collecting pieces last to first; runs
        // of unknown nodes are merged into one span, so three unknown characters in a row yield a
        // single piece.
        for (std::size_t end = size; end > 0;) {
            const Node& node = best[end];
            const bool unknown = unk_id_ && node.id == *unk_id_;
            if (unknown) {
                if (!in_unk) unk_end = end;
                in_unk = true;
            } else {
                if (in_unk) pieces.push_back(text.substr(end, unk_end - end));
                in_unk = false;
                pieces.push_back(text.substr(node.start, end - node.start));
            }
            end = node.start;
        }
        if (in_unk) pieces.push_back(text.substr(0, unk_end));
        // Reversing restores text order.
        return {pieces.rbegin(), pieces.rend()};
    }

    // Byte tokens are gathered in a scratch list first, so a piece with any byte lacking a
    // "<0xHH>" token leaves out unchanged.
    bool append_bytes(std::string_view piece, std::vector<std::uint32_t>& out) const {
        std::vector<std::uint32_t> ids;
        for (char b : piece) {
            const auto id = vocab_.id(byte_token(static_cast<unsigned char>(b)));
            if (!id) return false;
            ids.push_back(*id);
        }
        out.insert(out.end(), ids.begin(), ids.end());
        return true;
    }

    std::vector<double> scores_;
    std::optional<std::uint32_t> unk_id_;
    bool byte_fallback_;
    double unk_score_ = 0.0;
};

}  // namespace

std::unique_ptr<Model> make_unigram(const Json& def) {
    const Json& list = field(def, "vocab", "Unigram");
    if (!list.is_array()) throw LoadError("Unigram: `vocab` is not a list");
    Vocab vocab;
    std::vector<double> scores;
    scores.reserve(list.size());
    for (const auto& entry : list) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
            throw LoadError("Unigram: every vocabulary entry must be [token, score]");
        // The id is the entry's position in the list. A repeated token text moves the text to the
        // later id while the earlier id keeps its reverse mapping.
        vocab.add(entry[0].get<std::string>(), static_cast<std::uint32_t>(scores.size()));
        scores.push_back(entry[1].get<double>());
    }
    std::optional<std::uint32_t> unk_id;
    if (const Json unk = def.value("unk_id", Json()); !unk.is_null()) {
        // Anything but an unsigned integer, such as -1, 3.0 or a string, becomes an out-of-range
        // id so that the check below rejects it.
        const std::uint64_t id = unk.is_number_unsigned() ? unk.get<std::uint64_t>() : scores.size();
        if (id >= scores.size()) throw LoadError("Unigram: `unk_id` is not an id of the vocabulary");
        unk_id = static_cast<std::uint32_t>(id);
    }
    return std::make_unique<Unigram>(std::move(vocab), std::move(scores), unk_id,
                                     bool_field(def, "byte_fallback", "Unigram", false));
}

}  // namespace cleanup::tokenizer
