// Counts the program's heap allocations and the bytes they hold (global operator new replaced).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

struct AllocStats {
    std::uint64_t allocations;
    std::int64_t live_bytes;
    std::int64_t peak_bytes;
};

AllocStats alloc_stats();
// Makes the current live byte count the new peak.
void reset_peak();

}  // namespace bench
