// libFuzzer target: any bytes as a settings file. The reader must never crash, and whatever it accepts
// must render to a document it reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!velnor::text::is_valid_utf8(text)) return 0;  // load() never parses such a file
    auto parsed = app::settings::parse(text);
    if (!parsed) return 0;
    auto again = app::settings::parse(app::settings::render(*parsed));
    if (!again || !(*again == *parsed)) std::abort();
    return 0;
}
