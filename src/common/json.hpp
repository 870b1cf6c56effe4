// Strict JSON reading shared by the stored files: a duplicated key or trailing text makes a document
// unreadable, not silently merged.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

using Json = nlohmann::ordered_json;

// Parses a whole document. None when it is not JSON, when any object repeats a key, or when anything but
// white space follows the value.
std::optional<Json> parse_json_strict(std::string_view text);

// Compact text of a value, as events and request bodies carry it.
std::string to_compact(const Json& value);

}  // namespace velnor
