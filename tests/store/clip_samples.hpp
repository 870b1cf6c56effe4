// Sample clips and small file helpers shared by the clip-store tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "store/clips.hpp"
#include "support/temp_dir.hpp"

namespace cliptest {

namespace fs = std::filesystem;
using store::ClipRecord;
using testsupport::TempDir;

using testsupport::read_bytes;

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A cleaned dictation with every optional field present.
inline ClipRecord dictation() {
    return {"r1700000000123456789",
            "Hello \"world\"\n",
            std::string("hello world"),
            false,
            std::string("Firefox"),
            true,
            "0:07",
            1700000000123};
}

// An empty clip without raw or app, with non-ASCII and control characters.
inline ClipRecord import_clip() {
    return {"f42", "Grüße\t\x01", std::nullopt, true, std::nullopt, false, "12:00", 42};
}

}  // namespace cliptest
