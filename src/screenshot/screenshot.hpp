// Whole-screen capture for the assistant's capture_screen tool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace screenshot {

namespace tmp_png {
// Numbers the temporary files, so two captures in the same nanosecond get different names.
inline std::atomic<uint64_t> SEQ{0};
}  // namespace tmp_png

// The command that writes a PNG of the whole screen to `path`: the desktop's capture tool.
using CaptureCommand = std::function<std::vector<std::string>(const std::filesystem::path& path)>;

// On this desktop: ImageMagick's `import` of the X root window.
std::vector<std::string> root_window_command(const std::filesystem::path& path);

// "velnor-screen-{pid}-{nanoseconds}-{seq}.png" in the temporary directory; takes the next SEQ number.
std::filesystem::path next_temp_path();

// PNG bytes of the whole screen, or "screencapture: {error}", "screencapture exited with {status}",
// "read screenshot: {error}", "screenshot was empty".
velnor::Result<std::vector<uint8_t>> capture(const CaptureCommand& command = root_window_command);

}  // namespace screenshot
