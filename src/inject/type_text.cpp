/*
 * Types UTF-8 text in three steps: every line-break form becomes a single '\n', the result is cut
 * into batches of at most batch_characters scalar values, and each batch goes through one
 * keystroke connection opened for this call. Invalid UTF-8 is refused before any connection opens.
 * Typing stops at the first batch that fails, and the batches before it are already typed.
 */
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "inject/inject.hpp"

namespace inject {
namespace {

std::string normalize_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "\r\n" and a lone "\r" both become one '\n', so "a\r\nb\rc" gives "a\nb\nc".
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
        const std::size_t length = velnor::text::sequence_length(text, at);
        // A zero length means the bytes at `at` start no valid sequence, and the whole split is
        // refused.
        if (length == 0) return std::nullopt;
        // A new batch starts for the first character and whenever the current one is full. With 20
        // per batch, 45 characters give batches of 20, 20 and 5.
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
