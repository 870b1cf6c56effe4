// The program runs the published speech model.
#include <optional>

#include "model/store.hpp"

std::optional<model::Catalog> speech_catalog_override() {
    return std::nullopt;
}
