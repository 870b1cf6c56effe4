#pragma once

#include <string>
#include <string_view>

// Unicode properties, case mappings and normal forms for the tokenizer and the cleanup pass; UTF-8
// itself is common/text.hpp's.
namespace cleanup::tokenizer::unicode {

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

}  // namespace cleanup::tokenizer::unicode
