// Lookup and decompression of the embedded page assets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/shell.hpp"

namespace platform::gtk {

class AssetStore {
  public:
    explicit AssetStore(AssetTable table) : table_(table) {}

    // path as it appears in a request URI ("/index.html", "/a%20b.css"); the empty
    // path and "/" mean "index.html". nullptr when nothing of that name is embedded.
    const EmbeddedAsset* find(std::string_view request_path) const;

    static velnor::Result<std::string> decode(const EmbeddedAsset& asset);

  private:
    AssetTable table_;
};

// "%41" -> "A"; none for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace platform::gtk
