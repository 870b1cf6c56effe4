// Thread starts. Every thread of the program goes through these, so a failed start is handled one way.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace velnor {

// Starts `body` on a new thread, named `name` when not empty (names are cut to 15 bytes, the system's
// limit). Returns the error text when the system cannot start a thread.
Result<std::thread> try_spawn_thread(std::string name, std::function<void()> body);

// As try_spawn_thread, but a failed start stops the process with "failed to spawn thread: {error}".
std::thread spawn_thread(std::string name, std::function<void()> body);

}  // namespace velnor
