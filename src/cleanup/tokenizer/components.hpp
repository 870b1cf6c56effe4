#pragma once

// The pipeline stages of a tokenizer definition. Loading throws LoadError; the public
// Tokenizer turns it into an error result.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cleanup::tokenizer {

using Json = nlohmann::json;

struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads typed fields of a component definition with errors that name the component.
std::string type_of(const Json& def, std::string_view stage);
const Json& field(const Json& def, std::string_view key, std::string_view component);
std::string string_field(const Json& def, std::string_view key, std::string_view component,
                         std::optional<std::string> fallback = std::nullopt);
bool bool_field(const Json& def, std::string_view key, std::string_view component,
                std::optional<bool> fallback);
char32_t char_field(const Json& def, std::string_view key, std::string_view component, char32_t fallback);

// A pre-tokenized piece; `at_start` is true only for the piece that begins the input.
struct Piece {
    std::string text;
    bool at_start = false;
};

class Normalizer {
  public:
    virtual ~Normalizer() = default;
    virtual std::string normalize(std::string text) const = 0;
};

class PreTokenizer {
  public:
    virtual ~PreTokenizer() = default;
    virtual void pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

class Model {
  public:
    virtual ~Model() = default;
    virtual void tokenize(std::string_view piece, std::vector<std::uint32_t>& out) const = 0;
    virtual std::optional<std::string> id_to_token(std::uint32_t id) const = 0;
    virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
    virtual std::size_t vocab_size() const = 0;
};

class PostProcessor {
  public:
    virtual ~PostProcessor() = default;
    virtual std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids) const = 0;
};

class Decoder {
  public:
    virtual ~Decoder() = default;
    virtual std::vector<std::string> decode_chain(std::vector<std::string> tokens) const = 0;
};

// The sub-components of a Sequence, built by `make` from the list under `key`.
template <class T, class Make>
std::vector<std::unique_ptr<T>> make_parts(const Json& def, std::string_view key, Make make) {
    const Json& list = field(def, key, "Sequence");
    if (!list.is_array()) throw LoadError("Sequence: `" + std::string(key) + "` is not a list");
    std::vector<std::unique_ptr<T>> parts;
    for (const auto& item : list)
        if (auto part = make(item)) parts.push_back(std::move(part));
    return parts;
}

// Each returns null for a JSON null (the stage is absent).
std::unique_ptr<Normalizer> make_normalizer(const Json& def);
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& def);
std::unique_ptr<Model> make_model(const Json& def);
std::unique_ptr<PostProcessor> make_post_processor(const Json& def);
std::unique_ptr<Decoder> make_decoder(const Json& def);

}  // namespace cleanup::tokenizer
