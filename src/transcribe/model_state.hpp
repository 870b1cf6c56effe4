// The speech model's state, as the engine publishes it and every caller that waits on the model reads it.
#pragma once

#include <cstdint>
#include <string_view>

namespace transcribe {

enum class ModelState : std::uint8_t { Loading = 0, Downloading = 1, Ready = 2, Failed = 3 };

// The lower-case text the "model-status" event and the model_status answer carry.
std::string_view state_text(ModelState state);

}  // namespace transcribe
