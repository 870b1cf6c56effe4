#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cleanup/tokenizer/components.hpp"
#include "cleanup/tokenizer/vocab.hpp"

namespace cleanup::tokenizer {

struct AddedToken {
    std::uint32_t id = 0;
    std::string content;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool special = false;
};

// A stretch of text: either an added token (with its id) or text still to be tokenized.
struct Segment {
    std::string text;
    std::optional<std::uint32_t> id;
    bool at_start = false;
};

// Tokens defined next to the model; they are cut out of the text before the model sees it.
class AddedVocab {
  public:
    AddedVocab() = default;
    AddedVocab(std::vector<AddedToken> tokens, const Normalizer* normalizer);

    // Cuts the raw text at tokens matched before normalization.
    std::vector<Segment> split_raw(std::string_view text) const { return split(text, raw_, true); }
    // Cuts normalized text at tokens matched after normalization.
    std::vector<Segment> split_normalized(std::string_view text, bool at_start) const {
        return split(text, normalized_, at_start);
    }

    std::optional<std::uint32_t> id(std::string_view content) const;
    const AddedToken* token(std::uint32_t id) const;
    bool is_special(std::string_view content) const;
    const std::vector<AddedToken>& tokens() const { return tokens_; }

  private:
    struct Matcher {
        std::vector<std::pair<std::string, std::size_t>> patterns;  // pattern text, index into tokens_
        std::array<bool, 256> first_bytes{};
    };
    std::vector<Segment> split(std::string_view text, const Matcher& matcher, bool at_start) const;

    std::vector<AddedToken> tokens_;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> by_content_;
    std::unordered_map<std::uint32_t, std::size_t> by_id_;
    Matcher raw_;
    Matcher normalized_;
};

AddedToken parse_added_token(const Json& def);

}  // namespace cleanup::tokenizer
