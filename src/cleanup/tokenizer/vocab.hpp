/*
 * Declares the two-way token table and a model base whose id and text lookups forward to that
 * table; byte_token names the tokens that byte fallback looks up.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cleanup::tokenizer {

// Marked transparent and paired with std::equal_to<>, this hash lets by_token_ be searched with a
// std::string_view without building a std::string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Token text <-> id in both directions; ids may be sparse.
class Vocab {
  public:
    void add(std::string token, std::uint32_t id);
    std::optional<std::uint32_t> id(std::string_view token) const;
    // The pointer refers into by_id_ and may dangle after a later add that grows the vector.
    const std::string* token(std::uint32_t id) const;
    // Counts distinct token texts, not the largest id plus one.
    std::size_t size() const { return by_token_.size(); }
    std::size_t max_token_bytes() const { return max_bytes_; }

  private:
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> by_token_;
    std::vector<std::optional<std::string>> by_id_;
    // Byte length of the longest token ever added, which bounds how far a segmentation search
    // looks ahead.
    std::size_t max_bytes_ = 0;
};

std::string byte_token(unsigned char byte);

}  // namespace cleanup::tokenizer

#include "cleanup/tokenizer/components.hpp"

namespace cleanup::tokenizer {

// A model whose token lookups are those of its vocabulary.
class VocabModel : public Model {
  public:
    explicit VocabModel(Vocab vocab) : vocab_(std::move(vocab)) {}
    std::optional<std::string> id_to_token(std::uint32_t id) const override {
        if (const auto* t = vocab_.token(id)) return *t;
        return std::nullopt;
    }
    std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
        return vocab_.id(token);
    }

  protected:
    Vocab vocab_;
};  // "<0x41>"

}  // namespace cleanup::tokenizer
