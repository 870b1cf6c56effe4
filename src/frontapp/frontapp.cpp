/*
 * Asks the platform query for the front application's name, giving none when there is no query,
 * when it answers nothing, or when the name is velnor in any ASCII letter case.
 */
#include "frontapp/frontapp.hpp"

#include <algorithm>

namespace frontapp {
namespace {

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    // Only A to Z are folded, so any other byte must match exactly.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string> frontmost_app(const platform::FrontApplicationQuery& query) {
    if (!query) return std::nullopt;
    std::optional<std::string> name = query();
    if (!name || equals_ascii_case_insensitive(*name, "velnor")) return std::nullopt;
    return name;
}

}  // namespace frontapp
