#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cleanup::tokenizer {

// The SentencePiece character map: a double-array trie over UTF-8 keys whose values
// point into a blob of NUL-terminated replacement texts.
class CharsMap {
  public:
    // Throws LoadError on a malformed map.
    explicit CharsMap(std::string_view blob);
    // The replacement of the shortest key that is a prefix of `chunk`, if any.
    std::optional<std::string_view> transform(std::string_view chunk) const;
    // Applies the map grapheme by grapheme the way SentencePiece-converted tokenizers do.
    std::string normalize(std::string_view text) const;

  private:
    std::vector<std::uint32_t> units_;
    std::string normalized_;
};

std::string base64_decode(std::string_view text);

}  // namespace cleanup::tokenizer
