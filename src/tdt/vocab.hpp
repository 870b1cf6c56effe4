// Sub-word vocabulary read from "vocab.txt" (module tdtkit::vocab).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tdt/error.hpp"

namespace tdtkit::vocab {

// Ids above this are refused: the list grows to the highest id, and a corrupt id must not
// exhaust memory (the real vocabulary has 8193 entries).
inline constexpr std::uint64_t kMaxTokenId = (1U << 20) - 1;

struct Vocabulary {
    std::vector<std::string> tokens;  // indexed by id; ids missing from the file hold ""
    std::uint64_t blank_id = 0;

    static Result<Vocabulary> from_file(const std::filesystem::path& path);

    std::size_t size() const { return tokens.size(); }
};

}  // namespace tdtkit::vocab
