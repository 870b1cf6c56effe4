// Regrouping timed tokens into words or sentences (module tdtkit::timestamps).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tdt/decoder.hpp"

namespace tdtkit::timestamps {

enum class TimestampMode { Tokens = 0, Words = 1, Sentences = 2 };

std::vector<decoder::TimedToken> process_timestamps(std::span<const decoder::TimedToken> tokens,
                                                    TimestampMode mode);
std::vector<decoder::TimedToken> group_by_words(std::span<const decoder::TimedToken> tokens);
// Words joined by one space, except before a lone ! ) , . : ; or ?.
std::string format_sentence(std::span<const decoder::TimedToken> words);

}  // namespace tdtkit::timestamps
