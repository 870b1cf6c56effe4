// How a JSON reader words a value of the wrong type, as the settings file and the command arguments
// report it.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace velnor {

// How a reader names a value it did not expect: "integer `1`", "string \"x\"", "null", "map", ...
std::string describe_value(const Json& value);

// "invalid type: {what}, expected {expected}".
std::string invalid_type(std::string_view what, std::string_view expected);

}  // namespace velnor
