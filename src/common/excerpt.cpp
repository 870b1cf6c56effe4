#include "common/excerpt.hpp"

namespace velnor {

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    std::string out;
    std::size_t end = text.size();
    if (end > max_bytes) {
        end = max_bytes;
        // Back to the first byte of a UTF-8 sequence.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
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
