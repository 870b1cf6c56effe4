/*
 * Loads a character map and applies it to text; base64_decode turns the map's text form into the
 * blob. The blob holds a little-endian byte count, then that many bytes of 32-bit trie units, then
 * NUL-separated replacement strings. longest_prefix walks the trie one byte at a time. normalize
 * calls it at every position and copies one UTF-8 character wherever no key matches.
 */
#include "cleanup/tokenizer/precompiled.hpp"

#include <cstring>

#include "cleanup/tokenizer/components.hpp"
#include "common/text.hpp"

namespace cleanup::tokenizer {

namespace {

bool has_leaf(std::uint32_t unit) {
    return ((unit >> 8) & 1) == 1;
}
std::uint32_t value(std::uint32_t unit) {
    return unit & ((1U << 31) - 1);
}
std::uint32_t label(std::uint32_t unit) {
    // The top bit is kept along with the byte, so a unit with that bit set never equals an input
    // byte and ends the walk.
    return unit & ((1U << 31) | 0xFF);
}
std::size_t offset(std::uint32_t unit) {
    // Bit 9 selects a shift of 8. A unit with bit 9 set and 3 in its bits from 10 upward gives
    // offset 768; without bit 9 it gives 3.
    return (unit >> 10) << ((unit & (1U << 9)) >> 6);
}

}  // namespace

std::string base64_decode(std::string_view text) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // Padding ends the input, and anything after it is ignored; any other character outside
        // the alphabet, including whitespace, throws.
        if (c == '=') break;
        const int v = sextet(c);
        if (v < 0) throw LoadError("Precompiled: precompiled_charsmap is not valid base64");
        // Old bits shift out of the unsigned accumulator without harm, since only the low bits
        // just above `bits` are ever read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Four characters give three bytes; leftover bits short of a byte at the end, such as the
        // 4 left after two characters, are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

CharsMap::CharsMap(std::string_view blob) {
    if (blob.size() < 4) throw LoadError("Precompiled: character map too short");
    std::uint32_t trie_size = 0;
    // The first four bytes give the trie size in bytes, little-endian. Bytes 16, 0, 0, 0 give 16,
    // that is four units, and the replacement texts then start at byte 20.
    for (int i = 3; i >= 0; --i)
        trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(i)]);
    // The size must be whole units and fit after the header, so the unit reads below stay inside
    // the blob.
    if (trie_size % 4 != 0 || trie_size > blob.size() - 4)
        throw LoadError("Precompiled: character map trie size is invalid");
    units_.resize(trie_size / 4);
    for (std::size_t i = 0; i < units_.size(); ++i) {
        std::uint32_t u = 0;
        for (int b = 3; b >= 0; --b)
            u = (u << 8) | static_cast<unsigned char>(blob[4 + i * 4 + static_cast<std::size_t>(b)]);
        units_[i] = u;
    }
    normalized_ = std::string(blob.substr(4 + trie_size));
    // longest_prefix reads units_[0] without a check, so an empty trie is refused here.
    if (units_.empty()) throw LoadError("Precompiled: character map has an empty trie");
}

std::optional<CharsMap::Match> CharsMap::longest_prefix(std::string_view text) const {
    std::optional<Match> found;
    std::size_t node = offset(units_[0]);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) break;
        // A child sits at the parent's base XOR the byte, and its label must equal the byte, or
        // else no key continues this way.
        node ^= c;
        if (node >= units_.size()) break;
        const std::uint32_t unit = units_[node];
        if (label(unit) != c) break;
        node ^= offset(unit);
        if (node >= units_.size()) break;
        // Only a unit marked with a leaf has a value, stored in the unit at its own base. Each key
        // ending here overwrites found, so the last and longest one is returned.
        if (!has_leaf(unit)) continue;
        const std::size_t index = value(units_[node]);
        if (index >= normalized_.size()) break;
        // The replacement runs from the index to the next NUL, or to the end of the blob.
        const std::size_t end = normalized_.find('\0', index);
        found =
            Match{i + 1, std::string_view(normalized_)
                             .substr(index, (end == std::string::npos ? normalized_.size() : end) - index)};
    }
    return found;
}

std::string CharsMap::normalize(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // A match covers at least one byte, so pos always advances.
        if (const auto match = longest_prefix(text.substr(pos))) {
            out.append(match->replacement);
            pos += match->length;
            continue;
        }
        // With no key at this position, one whole UTF-8 character is copied unchanged, so
        // multi-byte characters are never split.
        const std::size_t start = pos;
        velnor::text::next(text, pos);
        out.append(text.substr(start, pos - start));
    }
    return out;
}

}  // namespace cleanup::tokenizer
