// Starting helper programs (the URL handler, the desktop's settings tool) without a shell and without
// waiting for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform::process {

// The program's full path: `program` itself when it holds a '/', otherwise the first executable match
// in $PATH; none when there is none.
std::optional<std::string> find_program(std::string_view program);

// Starts `path` with `argv` (argv[0] first) and the inherited standard streams and environment. The
// program is not waited for: it is handed to the system's reaper at once. The error text when it could
// not be started (including a failed exec).
velnor::Status spawn_detached(const std::string& path, const std::vector<std::string>& argv);

}  // namespace platform::process
