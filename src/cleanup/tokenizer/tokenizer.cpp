/*
 * Ties the loaded components into a tokenizer. from_json builds each stage from its key in the
 * definition, with only the model required, and collects the added tokens into an AddedVocab bound
 * to the normalizer. encode splits text around added tokens before and after normalization,
 * pre-tokenizes and tokenizes the stretches between them, then may apply the post-processor.
 * decode maps ids back to token strings, preferring added tokens, and joins them through the
 * decoder. The public methods turn exceptions into Result errors.
 */
#include "cleanup/tokenizer/tokenizer.hpp"

#include "cleanup/tokenizer/added_vocab.hpp"
#include "cleanup/tokenizer/components.hpp"
#include "common/file_read.hpp"
#include "common/json.hpp"

namespace cleanup::tokenizer {

class Pipeline {
  public:
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unique_ptr<Model> model;
    std::unique_ptr<PostProcessor> post_processor;
    std::unique_ptr<Decoder> decoder;
    AddedVocab added;

    std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const {
        std::vector<std::uint32_t> ids;
        std::vector<Piece> pieces;
        // Ordinary pieces gather until an added token or the end of the text. Then the
        // pre-tokenizer sees them all at once and the model appends their ids, so ids keep text
        // order.
        auto flush_pieces = [&] {
            if (pre_tokenizer) pre_tokenizer->pre_tokenize(pieces);
            for (const auto& piece : pieces)
                if (!piece.text.empty()) model->tokenize(piece.text, ids);
            pieces.clear();
        };
        // A chunk that carries an id is emitted as that id and never normalized.
        for (auto& raw : added.split_raw(text)) {
            if (raw.id) {
                flush_pieces();
                ids.push_back(*raw.id);
                continue;
            }
            // raw is a mutable reference, so its text can be moved into the normalizer.
            const std::string normalized =
                normalizer ? normalizer->normalize(std::move(raw.text)) : std::move(raw.text);
            // The normalized text is split a second time, and segments with an id are emitted
            // directly.
            for (auto& seg : added.split_normalized(normalized, raw.at_start)) {
                if (seg.id) {
                    flush_pieces();
                    ids.push_back(*seg.id);
                } else {
                    pieces.push_back({std::move(seg.text), seg.at_start});
                }
            }
        }
        flush_pieces();
        // The post-processor runs only when special tokens are requested, and then on the complete
        // id list.
        if (add_special_tokens && post_processor) ids = post_processor->process(std::move(ids));
        return ids;
    }

    std::string decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens) const {
        std::vector<std::string> tokens;
        tokens.reserve(ids.size());
        for (const auto id : ids) {
            std::optional<std::string> token;
            // An added token takes precedence over a model token with the same id; ids that
            // neither one knows are skipped silently.
            if (const auto* t = added.token(id))
                token = t->content;
            else
                token = model->id_to_token(id);
            if (!token) continue;
            // Special tokens are filtered by content, so the check also covers ids that came from
            // the model.
            if (skip_special_tokens && added.is_special(*token)) continue;
            tokens.push_back(std::move(*token));
        }
        // Without a decoder, tokens are joined with single spaces: "a" and "b" give "a b".
        if (!decoder) {
            std::string joined;
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                if (i > 0) joined.push_back(' ');
                joined += tokens[i];
            }
            return joined;
        }
        std::string out;
        for (const auto& t : decoder->decode_chain(std::move(tokens))) out += t;
        return out;
    }
};

namespace {

// Far above any real definition (the largest vocabularies' are some tens of MB).
constexpr std::size_t kMaxDefinitionBytes = std::size_t{64} << 20;

const Json& stage(const Json& root, std::string_view key) {
    // A missing key yields this shared null value, so a missing stage and a null stage are handled
    // the same way.
    static const Json null_json;
    const auto it = root.find(key);
    return it == root.end() ? null_json : *it;
}

}  // namespace

// Defined here, where Pipeline is complete, because std::unique_ptr needs the full type to destroy
// it.
Tokenizer::Tokenizer(std::unique_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

velnor::Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
    auto read = velnor::read_regular_file(path, kMaxDefinitionBytes);
    if (!read.bytes) {
        // A missing file is reported as "cannot open", and any other failure as "cannot read".
        const bool opened = read.failure != velnor::ReadFailure::Missing;
        return velnor::Result<Tokenizer>::err(std::string(opened ? "cannot read " : "cannot open ") +
                                              path.string() + ": " + velnor::failure_text(read));
    }
    return from_json(*read.bytes);
}

velnor::Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
    auto parsed = velnor::parse_json_unordered(json_text);
    if (!parsed) return velnor::Result<Tokenizer>::err("tokenizer definition is not JSON: " + parsed.error());
    Json root = std::move(parsed).value();
    try {
        if (!root.is_object()) throw LoadError("tokenizer definition is not a JSON object");
        auto pipeline = std::make_unique<Pipeline>();
        // The normalizer is built before AddedVocab, which receives a non-owning pointer to it;
        // both live in the same pipeline.
        pipeline->normalizer = make_normalizer(stage(root, "normalizer"));
        pipeline->pre_tokenizer = make_pre_tokenizer(stage(root, "pre_tokenizer"));
        const Json& model = stage(root, "model");
        // The model is the only required stage, because encode, decode and the lookups call it
        // without a null check.
        if (model.is_null()) throw LoadError("tokenizer definition has no model");
        pipeline->model = make_model(model);
        pipeline->post_processor = make_post_processor(stage(root, "post_processor"));
        pipeline->decoder = make_decoder(stage(root, "decoder"));
        std::vector<AddedToken> added;
        if (const Json& list = stage(root, "added_tokens"); !list.is_null()) {
            if (!list.is_array()) throw LoadError("`added_tokens` is not a list");
            for (const auto& item : list) added.push_back(parse_added_token(item));
        }
        pipeline->added = AddedVocab(std::move(added), pipeline->normalizer.get());
        return velnor::Result<Tokenizer>::ok(Tokenizer(std::move(pipeline)));
    } catch (const LoadError& e) {
        return velnor::Result<Tokenizer>::err(std::string("invalid tokenizer definition: ") + e.what());
    } catch (const Json::exception& e) {
        return velnor::Result<Tokenizer>::err(std::string("invalid tokenizer definition: ") + e.what());
    } catch (const std::exception& e) {
        return velnor::Result<Tokenizer>::err(std::string("invalid tokenizer definition: ") + e.what());
    }
}

velnor::Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text,
                                                             bool add_special_tokens) const {
    try {
        // Exceptions thrown while encoding, such as a failed regex search, become an error result.
        return velnor::Result<std::vector<std::uint32_t>>::ok(pipeline_->encode(text, add_special_tokens));
    } catch (const std::exception& e) {
        return velnor::Result<std::vector<std::uint32_t>>::err(std::string("encoding failed: ") + e.what());
    }
}

velnor::Result<std::string> Tokenizer::decode(const std::vector<std::uint32_t>& ids,
                                              bool skip_special_tokens) const {
    try {
        return velnor::Result<std::string>::ok(pipeline_->decode(ids, skip_special_tokens));
    } catch (const std::exception& e) {
        return velnor::Result<std::string>::err(std::string("decoding failed: ") + e.what());
    }
}

// As in decode, added tokens are checked before the model.
std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
    if (const auto* t = pipeline_->added.token(id)) return t->content;
    return pipeline_->model->id_to_token(id);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    if (const auto id = pipeline_->added.id(token)) return id;
    return pipeline_->model->token_to_id(token);
}

// Counts the model's vocabulary plus the added tokens it lacks: 100 model tokens and 3 added, one
// already in the model, give 102.
std::size_t Tokenizer::vocab_size() const {
    std::size_t n = pipeline_->model->vocab_size();
    for (const auto& t : pipeline_->added.tokens())
        if (!pipeline_->model->token_to_id(t.content)) ++n;
    return n;
}

}  // namespace cleanup::tokenizer
