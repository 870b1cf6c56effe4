/*
 * Words type errors: describe_value names a JSON value by its kind, quoting scalars, and
 * invalid_type joins such a description with the expected kind.
 */
#include "common/type_error.hpp"

#include "common/text.hpp"

namespace velnor {

std::string describe_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            // dump writes the number as JSON does, so 1 gives integer `1`.
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string: {
            std::string out = "string ";
            // The string is quoted as a JSON literal with its bytes kept, so x reads as string
            // "x"; arrays and objects name only their kind, never their contents.
            text::append_json_string(out, value.get_ref<const std::string&>(), text::NotUtf8::kept);
            return out;
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(std::string_view what, std::string_view expected) {
    std::string out = "invalid type: ";
    out.append(what);
    out.append(", expected ");
    out.append(expected);
    return out;
}

}  // namespace velnor
