#include "platform/linux/shell/rendering.hpp"

#include <EGL/egl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace platform::gtk {

namespace {

constexpr const char* kEglVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";

// With compositing off this process draws no GL, yet the engine still opens an EGL display here;
// on Mesa's software driver that loads and relocates libLLVM (about 0.1 s and 25 MiB). The GL
// vendor library reads its vendor list once, at the first EGL call: make that call now with an
// empty list, then put the environment back so that the web processes, which need EGL to start,
// find their vendor.
void keep_software_gl_out_of_this_process() {
    const char* before = std::getenv(kEglVendors);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv(kEglVendors, "/nonexistent/velnor-no-egl-vendor.json", 1);
    eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (saved) {
        setenv(kEglVendors, saved->c_str(), 1);
    } else {
        unsetenv(kEglVendors);
    }
}

}  // namespace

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
    if (has_render_node(dri_dir)) return;
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    // GTK would otherwise probe GLX when it opens the display, which loads the same software GL.
    setenv("GDK_GL", "disable", 0);
    keep_software_gl_out_of_this_process();
}

}  // namespace platform::gtk
