#include <optional>
#include <vector>

#include "inject/inject.hpp"

namespace inject {
namespace {

// Length of the UTF-8 sequence starting at text[at], or 0 when it is not a valid one.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t scalar = 0;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        scalar = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        scalar = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        scalar = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        scalar = (scalar << 6) | (byte(at + i) & 0x3F);
    }
    constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
    return length;
}

std::string normalize_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> split_batches(std::string_view text) {
    std::vector<std::string> batches;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequence_length(text, at);
        if (length == 0) return std::nullopt;
        if (batches.empty() || characters == batch_characters) {
            batches.emplace_back();
            characters = 0;
        }
        batches.back().append(text.substr(at, length));
        ++characters;
        at += length;
    }
    return batches;
}

velnor::Result<void> type_text(std::string_view text, const platform::KeystrokeOpener& open) {
    if (text.empty()) return velnor::Result<void>::ok();
    const auto batches = split_batches(normalize_line_breaks(text));
    if (!batches) return velnor::Result<void>::err("the text to type is not valid UTF-8");
    auto connection = open();
    if (!connection) return velnor::Result<void>::err(connection.error());
    for (const std::string& batch : *batches) {
        if (auto typed = connection.value()->type_unicode(batch); !typed) return typed;
    }
    return velnor::Result<void>::ok();
}

}  // namespace inject
