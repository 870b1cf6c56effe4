/*
 * Keeps token texts in a hash map for text lookups and in a sparse id-indexed vector for reverse
 * lookups, and renders single bytes as fallback token texts.
 */
#include "cleanup/tokenizer/vocab.hpp"

#include <algorithm>
#include <cstdio>

namespace cleanup::tokenizer {

void Vocab::add(std::string token, std::uint32_t id) {
    max_bytes_ = std::max(max_bytes_, token.size());
    // Growing to id + 1 leaves any skipped ids empty, which token() reports as null.
    if (id >= by_id_.size()) by_id_.resize(static_cast<std::size_t>(id) + 1);
    by_id_[id] = token;
    by_token_.insert_or_assign(std::move(token), id);
}

std::optional<std::uint32_t> Vocab::id(std::string_view token) const {
    const auto it = by_token_.find(token);
    if (it == by_token_.end()) return std::nullopt;
    return it->second;
}

const std::string* Vocab::token(std::uint32_t id) const {
    if (id >= by_id_.size() || !by_id_[id]) return nullptr;
    return &*by_id_[id];
}

std::string byte_token(unsigned char byte) {
    char buf[8];
    // Uppercase two-digit hex, so byte 10 gives "<0x0A>"; its six characters and terminator fit
    // the buffer.
    std::snprintf(buf, sizeof buf, "<0x%02X>", byte);
    return buf;
}

}  // namespace cleanup::tokenizer
