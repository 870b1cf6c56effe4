#pragma once

// Subword tokenizer reading the `tokenizer.json` definition format: added tokens,
// normalizer, pre-tokenizer, model (Unigram or BPE), post-processor and decoder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace cleanup::tokenizer {

class Pipeline;

class Tokenizer {
  public:
    static velnor::Result<Tokenizer> from_file(const std::filesystem::path& path);
    static velnor::Result<Tokenizer> from_json(std::string_view json_text);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    velnor::Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens) const;
    velnor::Result<std::string> decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens) const;
    // Both consult the added tokens before the model's vocabulary.
    std::optional<std::string> id_to_token(std::uint32_t id) const;
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    std::size_t vocab_size() const;

  private:
    explicit Tokenizer(std::unique_ptr<Pipeline> pipeline);
    std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace cleanup::tokenizer
