// Writing every byte to a descriptor, through short writes and interrupting signals.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace velnor {

// At the descriptor's position. Errors are the system's text.
Status write_all(int fd, std::span<const std::uint8_t> bytes);
Status write_all(int fd, std::string_view bytes);

// At `offset`, leaving the descriptor's position as it was.
Status write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);

}  // namespace velnor
