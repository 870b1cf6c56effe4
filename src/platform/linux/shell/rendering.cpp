#include "platform/linux/shell/rendering.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace platform::gtk {

bool has_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("renderD", 0) == 0 && access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

void choose_rendering(const std::filesystem::path& dri_dir) {
    if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr) return;
    if (!has_render_node(dri_dir)) setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

}  // namespace platform::gtk
