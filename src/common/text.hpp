// UTF-8 text as the application handles it: walking it by scalar value, checking and repairing it,
// Unicode white space, and JSON string literals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Length of the well-formed UTF-8 sequence at `at` (no overlong form, no surrogate, nothing above
// U+10FFFF), or 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view text, std::size_t at);

// The scalar value at `pos`, and `pos` moved past it. A malformed byte reads as U+FFFD and is passed
// one byte at a time, so that no input stops a walk.
char32_t next(std::string_view text, std::size_t& pos);

// How far `next` moves from `at`.
std::size_t char_length(std::string_view text, std::size_t at);

// Where the sequence holding the byte at `at` begins: back over continuation bytes, at most to 0.
std::size_t sequence_start(std::string_view text, std::size_t at);

// The scalar values of `text`, read by `next`.
std::vector<char32_t> decode(std::string_view text);
// How many times `next` steps through `text`.
std::size_t count_chars(std::string_view text);

void append_utf8(std::string& out, char32_t c);
std::string encode(char32_t c);

bool is_valid_utf8(std::string_view text);
// `bytes` with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// The White_Space property.
bool is_white_space(char32_t c);

// Leading and trailing white space removed; malformed bytes are never white space, so they stay.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

// The pieces between runs of white space; blank text has none. Malformed bytes are part of a piece.
std::vector<std::string_view> split_white_space(std::string_view text);

// What a JSON string literal does with bytes that are not UTF-8.
enum class NotUtf8 {
    kept,      // written as they are (for text that is UTF-8 by the time it is written)
    replaced,  // the whole literal written by the JSON library, each bad sequence as U+FFFD
};

// `text` as a JSON string literal, quotes included: the quotation mark and the backslash escaped, the
// control characters as \b \t \n \f \r or \u00xx (lower-case), everything else as it is.
void append_json_string(std::string& out, std::string_view text, NotUtf8 not_utf8);

}  // namespace velnor::text
