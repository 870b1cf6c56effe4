#pragma once
// Which application is in front.

#include <functional>
#include <optional>
#include <string>

namespace platform {

// The display name of the application whose window is active, or none when it cannot be told.
using FrontApplicationQuery = std::function<std::optional<std::string>()>;

}  // namespace platform
