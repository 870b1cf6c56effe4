#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cleanup::tokenizer::byte_level {

// The reversible byte-to-character map of byte-level vocabularies: printable bytes map
// to themselves, the others to characters from U+0100 on.
const std::array<char32_t, 256>& byte_to_char();
std::optional<std::uint8_t> char_to_byte(char32_t c);
std::string encode_bytes(std::string_view bytes);

}  // namespace cleanup::tokenizer::byte_level
