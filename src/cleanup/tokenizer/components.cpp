/*
 * Reads typed values from a component's JSON definition and throws LoadError, naming the component
 * or stage, when a key is absent or has the wrong JSON type. The string, bool and char readers
 * share one rule: a missing or null key returns the fallback when one is given. Without a
 * fallback, a missing key is reported as missing and a null one as the wrong type.
 */
#include "cleanup/tokenizer/components.hpp"

#include "common/text.hpp"

namespace cleanup::tokenizer {

std::string type_of(const Json& def, std::string_view stage) {
    // The stage names the pipeline slot, such as decoder, because the component's type name is not
    // known yet.
    if (!def.is_object()) throw LoadError(std::string(stage) + " definition is not an object");
    const auto it = def.find("type");
    if (it == def.end() || !it->is_string())
        throw LoadError(std::string(stage) + " definition has no `type`");
    return it->get<std::string>();
}

const Json& field(const Json& def, std::string_view key, std::string_view component) {
    const auto it = def.find(key);
    if (it == def.end())
        throw LoadError(std::string(component) + ": missing field `" + std::string(key) + "`");
    return *it;
}

std::string string_field(const Json& def, std::string_view key, std::string_view component,
                         std::optional<std::string> fallback) {
    const auto it = def.find(key);
    if ((it == def.end() || it->is_null()) && fallback) return *fallback;
    const Json& value = field(def, key, component);
    if (!value.is_string())
        throw LoadError(std::string(component) + ": field `" + std::string(key) + "` is not a string");
    return value.get<std::string>();
}

bool bool_field(const Json& def, std::string_view key, std::string_view component,
                std::optional<bool> fallback) {
    const auto it = def.find(key);
    if ((it == def.end() || it->is_null()) && fallback) return *fallback;
    const Json& value = field(def, key, component);
    if (!value.is_boolean())
        throw LoadError(std::string(component) + ": field `" + std::string(key) + "` is not a boolean");
    return value.get<bool>();
}

// The fallback is returned unchecked. A present value must be a string that decodes to exactly one
// code point, so "ab" or an empty string is rejected.
char32_t char_field(const Json& def, std::string_view key, std::string_view component, char32_t fallback) {
    const auto it = def.find(key);
    if (it == def.end() || it->is_null()) return fallback;
    const std::string text = string_field(def, key, component);
    const auto chars = velnor::text::decode(text);
    if (chars.size() != 1)
        throw LoadError(std::string(component) + ": field `" + std::string(key) + "` must be one character");
    return chars.front();
}

}  // namespace cleanup::tokenizer
