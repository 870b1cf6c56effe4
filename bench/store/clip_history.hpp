// A history of ordinary dictation clips, for the benchmarks that write the clip file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/clips.hpp"

namespace bench {

// Builds `count` records that differ only by index: each id ends in 100000000 + i, so suffixes
// stay nine digits wide (i = 0 gives "…100000000"); indices divisible by 3 carry the lowercase
// text and odd indices carry an application name, so both optionals appear present and absent.
inline std::vector<store::ClipRecord> clip_history(std::size_t count) {
    std::vector<store::ClipRecord> clips;
    // Reserving once keeps growth copies out of the history's build for large counts.
    clips.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        clips.push_back({"r17000000000" + std::to_string(100000000 + i),
                         "A dictated sentence of ordinary length, with a comma and a full stop.",
                         i % 3 == 0 ? std::optional<std::string>("a dictated sentence of ordinary length um")
                                    : std::nullopt,
                         false, i % 2 ? std::optional<std::string>("Firefox") : std::nullopt, true, "0:07",
                         1700000000000u + i});
    }
    return clips;
}

}  // namespace bench
