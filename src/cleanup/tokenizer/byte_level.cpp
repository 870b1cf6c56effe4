/*
 * Builds, once, a fixed map from each byte value to a Unicode character, and answers lookups in
 * both directions. encode_bytes uses the map to rewrite raw bytes as UTF-8 text, so any byte
 * string becomes printable characters.
 */
#include "cleanup/tokenizer/byte_level.hpp"

#include "common/text.hpp"

namespace cleanup::tokenizer::byte_level {

const std::array<char32_t, 256>& byte_to_char() {
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        auto printable = [](unsigned b) {
            return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        };
        // Non-printable bytes take consecutive characters from U+0100 in byte order, so byte 0
        // maps to U+0100 and byte 1 to U+0101.
        char32_t extra = 256;
        for (unsigned b = 0; b < 256; ++b) t[b] = printable(b) ? static_cast<char32_t>(b) : extra++;
        return t;
    }();
    return table;
}

std::optional<std::uint8_t> char_to_byte(char32_t c) {
    const auto& table = byte_to_char();
    // A code point below 256 maps back only if its byte is printable; space (0x20) is not, so it
    // yields nullopt.
    if (c < 256 && table[c] == c) return static_cast<std::uint8_t>(c);
    if (c >= 256 && c < 256 + 68) {
        for (unsigned b = 0; b < 256; ++b)
            if (table[b] == c) return static_cast<std::uint8_t>(b);
    }
    return std::nullopt;
}

std::string encode_bytes(std::string_view bytes) {
    const auto& table = byte_to_char();
    std::string out;
    // Every mapped character takes at most two UTF-8 bytes, so this reserve is the largest size
    // the output can reach.
    out.reserve(bytes.size() * 2);
    for (char b : bytes) velnor::text::append_utf8(out, table[static_cast<unsigned char>(b)]);
    return out;
}

}  // namespace cleanup::tokenizer::byte_level
