/*
 * Maps each model state to its lower-case text; any value outside the four listed also reads as
 * "failed".
 */
#include "transcribe/model_state.hpp"

namespace transcribe {

std::string_view state_text(ModelState state) {
    switch (state) {
        case ModelState::Loading:
            return "loading";
        case ModelState::Downloading:
            return "downloading";
        case ModelState::Ready:
            return "ready";
        case ModelState::Failed:
            return "failed";
    }
    return "failed";
}

}  // namespace transcribe
