// The few Unicode rules the transcript text needs (white space, alphabetic, lowercase).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tdtkit::unicode {

bool is_valid_utf8(std::string_view s);
// Code points of valid UTF-8 (invalid sequences decode as U+FFFD).
std::u32string decode(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// Full, locale-independent lowercase mapping.
std::string to_lower(std::string_view s);
// Leading and trailing white space removed.
std::string_view trim(std::string_view s);
// Pieces between runs of white space; none for blank text.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace tdtkit::unicode
