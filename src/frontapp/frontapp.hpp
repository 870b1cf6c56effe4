#pragma once
// The name of the application in front, as a dictation records it.

#include <optional>
#include <string>

#include "platform/front_window.hpp"

namespace frontapp {

// The front application's name, or none: when it cannot be told, and when it is this application itself.
std::optional<std::string> frontmost_app(const platform::FrontApplicationQuery& query);

}  // namespace frontapp
