// JSON reading shared by every reader of the program: nesting is bounded before anything is built,
// and the strict form refuses a duplicated key or trailing text rather than silently merging.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velnor {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a document may have. The program writes three levels at most;
// copying, printing and destroying a value recurse once per level, so a bound keeps every later use
// of a parsed value within the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// What a reader says of a document nested deeper than kMaxJsonDepth.
std::string json_too_deep_text();

// The library's description of a parse error, without its internal id ("[json.exception...] ").
std::string json_error_text(const nlohmann::detail::exception& error);

enum class DuplicateKeys { Refused, LastWins };

// Parses a whole document (white space around the value, nothing else after it), or tells why not.
Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Refused);
// The same for readers that keep the library's unordered objects.
Result<nlohmann::json> parse_json_unordered(std::string_view text,
                                            DuplicateKeys duplicates = DuplicateKeys::LastWins);

// parse_json with duplicate keys refused: none when the document is not one acceptable JSON value.
std::optional<Json> parse_json_strict(std::string_view text);

// Compact text of a value, as events and request bodies carry it; text that is not UTF-8 comes out
// with U+FFFD in its place.
std::string to_compact(const Json& value);
// The same for the library's unordered objects, whose keys come out sorted.
std::string to_compact(const nlohmann::json& value);

}  // namespace velnor
