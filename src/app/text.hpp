// Small text helpers of the application core: Unicode-aware trimming, UTF-8 checking, and the wording
// used when a JSON value has the wrong type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace app::text {

// `text` without leading and trailing Unicode white space (the White_Space property).
std::string_view trim(std::string_view text);

// The White_Space property.
bool is_white_space(char32_t cp);

// The pieces between runs of Unicode white space; empty pieces are skipped. Malformed UTF-8 bytes count
// as part of a piece.
std::vector<std::string_view> split_whitespace(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// How a reader names a value it did not expect: "integer `1`", "string \"x\"", "null", "map", ...
std::string describe(const velnor::Json& value);

// "invalid type: {what}, expected {expected}".
std::string invalid_type(std::string_view what, std::string_view expected);

// JSON string literal of `text` with the settings file's escaping: quote, backslash and control
// characters escaped (the short forms where JSON has them), everything else written as is.
void append_quoted(std::string& out, std::string_view text);

}  // namespace app::text
