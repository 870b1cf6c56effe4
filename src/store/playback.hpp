// Plays a clip's recording once on the default output device, in the background.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/audio_device.hpp"

namespace store {

// Reads every sample of the file that can be read as 16 bits, as f32; none when the file is
// missing or not WAV. Rate and channel count of the file are not looked at.
std::optional<std::vector<float>> read_recording(const std::filesystem::path& path);

// Reads the recording of clip `id` and starts a detached playback thread with its samples,
// taken as one channel at 16 kHz. Does nothing, silently, without a data directory, for an id
// that is not a plain file name, or for a missing or non-WAV file.
void play_recording(const std::optional<std::filesystem::path>& data_dir, std::string_view id,
                    std::shared_ptr<platform::AudioHost> host);

}  // namespace store
