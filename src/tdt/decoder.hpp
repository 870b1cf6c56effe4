// Timed transcript records (module tdtkit::decoder).
#pragma once

#include <string>
#include <vector>

namespace tdtkit::decoder {

// A token, a word or a sentence, with times in seconds from the start of the samples.
struct TimedToken {
    std::string text;
    float start = 0.0F;
    float end = 0.0F;

    bool operator==(const TimedToken&) const = default;
};

struct TranscriptionResult {
    std::string text;
    std::vector<TimedToken> tokens;
};

}  // namespace tdtkit::decoder
