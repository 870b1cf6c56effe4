// Text that came from outside (a server, an archive) as it may appear in a log line or an error text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velnor {

// At most `max_bytes` of `text`, cut at a character boundary and marked "…" where cut; line breaks and
// other control characters show as "?", so that the excerpt stays on its line.
std::string excerpt(std::string_view text, std::size_t max_bytes = 80);

}  // namespace velnor
