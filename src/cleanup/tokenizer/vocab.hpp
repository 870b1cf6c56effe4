#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cleanup::tokenizer {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Token text <-> id in both directions; ids may be sparse.
class Vocab {
 public:
  void add(std::string token, std::uint32_t id);
  std::optional<std::uint32_t> id(std::string_view token) const;
  const std::string* token(std::uint32_t id) const;
  std::size_t size() const { return by_token_.size(); }
  std::size_t max_token_bytes() const { return max_bytes_; }

 private:
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> by_token_;
  std::vector<std::optional<std::string>> by_id_;
  std::size_t max_bytes_ = 0;
};

std::string byte_token(unsigned char byte);  // "<0x41>"

}  // namespace cleanup::tokenizer
