// decode_file and decode_converted on arbitrary bytes: any answer is fine, a crash, hang or runaway
// allocation is not.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/log.hpp"
#include "import/import.hpp"

namespace {

// One scratch file per extension the probe may take as its hint.
const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velnor-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* kExt[] = {"wav", "mp3", "m4a", "aac", "ogg", "caf", "flac", "aiff"};
    const std::string ext = kExt[size == 0 ? 0 : data[size - 1] % 8];
    const auto file = scratch_dir() / ("input." + ext);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // Both ways of decoding: whole, and converted on the way as the import does.
    if (size % 2 == 1) {
        (void)importer::decode_converted(file);
        return 0;
    }
    auto decoded = importer::decode_file(file);
    if (decoded && (decoded->rate == 0 || decoded->channels == 0 || decoded->samples.empty())) std::abort();
    return 0;
}
