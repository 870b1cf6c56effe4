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
    struct Match {
        std::size_t length;  // bytes of the text the key covers
        std::string_view replacement;
    };
    // The longest key that is a prefix of `text`, if any.
    std::optional<Match> longest_prefix(std::string_view text) const;
    // Applies the map as SentencePiece does: at each position the longest key that starts there is
    // replaced, else one character is kept. So a cluster is composed as far as the map has keys for
    // it ("e" and three acute accents become "é" and two), whatever its length.
    std::string normalize(std::string_view text) const;

  private:
    std::vector<std::uint32_t> units_;
    std::string normalized_;
};

std::string base64_decode(std::string_view text);

}  // namespace cleanup::tokenizer
