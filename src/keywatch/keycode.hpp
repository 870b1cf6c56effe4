#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "keywatch/types.hpp"

namespace keywatch {

// The key of a key code (low 16 bits), or none.
std::optional<Key> keycode_to_key(std::int64_t keycode);

// Every key code that gives `key` (the reverse of keycode_to_key).
std::vector<std::int64_t> keycodes_of(Key key);

}  // namespace keywatch
