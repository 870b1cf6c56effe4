// Diagnostics: single lines on standard error, each starting with a bracketed area tag.
#pragma once

#include <string_view>

namespace velnor {

// Writes `line` and a newline to standard error in one write, so lines of concurrent threads never mix.
void log_line(std::string_view line);

// Writes "[area] text".
void log(std::string_view area, std::string_view text);

}  // namespace velnor
