/*
 * Finds embedded page assets by request path and decompresses them. find percent-decodes the path,
 * strips the leading slashes, maps an empty result to index.html, then scans the table for an
 * exact match. decode Brotli-decompresses into a buffer of the recorded size and fails on any
 * other outcome.
 */
#include "platform/linux/shell/asset_store.hpp"

#include <brotli/decode.h>

#include <optional>

namespace platform::gtk {

namespace {
// Returns -1 for any character that is not a hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two characters must follow the '%'. For example, in "ab%4" with i=2, 2+2 >= 4, so the
        // escape is malformed.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%41": 4*16+1 = 65, which is 'A'.
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        out.push_back(c);
        // Skips the two hex digits just consumed.
        i += 2;
    }
    return out;
}

const EmbeddedAsset* AssetStore::find(std::string_view request_path) const {
    auto decoded = percent_decode(request_path);
    if (!decoded) return nullptr;
    std::string_view path = *decoded;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    for (const auto& asset : table_) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

velnor::Result<std::string> AssetStore::decode(const EmbeddedAsset& asset) {
    // The buffer is sized to the recorded size; out_size goes in as the capacity and comes back as
    // the decoded length.
    std::string out(asset.size, '\0');
    std::size_t out_size = out.size();
    const auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    // Output shorter than the recorded size also counts as corrupt.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
        return velnor::Result<std::string>::err("corrupt embedded asset " + std::string(asset.path));
    }
    return velnor::Result<std::string>::ok(std::move(out));
}

}  // namespace platform::gtk
