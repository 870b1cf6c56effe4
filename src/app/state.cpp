#include "app/state.hpp"

namespace app {

std::shared_ptr<AppState> make_state(std::shared_ptr<LevelCell> level_cell) {
    if (!level_cell) level_cell = std::make_shared<LevelCell>(0u);
    return std::make_shared<AppState>(std::move(level_cell));
}

}  // namespace app
