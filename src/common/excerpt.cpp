/*
 * Copies the text up to the cut, showing control bytes and DEL as "?", and marks a cut with "…".
 */
#include "common/excerpt.hpp"

#include "common/text.hpp"

namespace velnor {

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    std::string out;
    std::size_t end = text.size();
    if (end > max_bytes) {
        // Steps back to the first byte of the character that holds byte max_bytes: with max 80 and
        // a two-byte character starting at 79, the copy ends at 79.
        end = velnor::text::sequence_start(text, max_bytes);
    }
    out.reserve(end + 3);
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    if (end < text.size()) out += "\u2026";
    return out;
}

}  // namespace velnor
