#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 and Unicode property helpers shared by the tokenizer and the cleanup pass.
namespace cleanup::tokenizer::unicode {

// Decodes the scalar value starting at `pos` and advances `pos`; malformed bytes decode
// to U+FFFD one byte at a time so that no input stops the walk.
char32_t next(std::string_view text, std::size_t& pos);
std::size_t char_len(std::string_view text, std::size_t pos);
void append(std::string& out, char32_t c);
std::string encode(char32_t c);
std::vector<char32_t> decode(std::string_view text);
std::size_t count_chars(std::string_view text);
bool valid(std::string_view text);
// Replaces each maximal ill-formed subsequence by one U+FFFD.
std::string lossy(std::string_view bytes);

bool is_white_space(char32_t c);   // White_Space property
bool is_alphabetic(char32_t c);    // Alphabetic property
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);  // alphabetic or numeric
bool is_punctuation(char32_t c);   // categories P* (and ASCII punctuation)
bool is_mark(char32_t c);          // categories Mn, Mc and Me: non-spacing, spacing and enclosing marks

// Full case mappings of a single character (no context rules).
std::string lower_char(char32_t c);
std::string upper_char(char32_t c);
// Full case mapping of a whole string under the root locale (context rules apply,
// so a final capital sigma becomes ς).
std::string lower_string(std::string_view text);

enum class Form { nfc, nfd, nfkc, nfkd };
std::string normalize(std::string_view text, Form form);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace cleanup::tokenizer::unicode
