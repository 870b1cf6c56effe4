#include "common/json.hpp"

#include <set>
#include <vector>

namespace velnor {

std::optional<Json> parse_json_strict(std::string_view text) {
    // One set of seen keys per open object; a repeated key aborts the parse.
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
                seen.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                    return false;
                }
                break;
            default:
                break;
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (duplicate || value.is_discarded()) return std::nullopt;
    return value;
}

std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velnor
