// How the web engine draws the pages.
#pragma once

#include <filesystem>

namespace platform::gtk {

// True when a DRM render node (a GPU) in dri_dir can be opened for reading and writing.
bool has_render_node(const std::filesystem::path& dri_dir);

// Without a GPU, the GL that the engine's compositing runs on is Mesa's software rasteriser: it
// costs seconds at start and tens of MiB in each process, and the pages need none of it. Then the
// engine paints without compositing (WEBKIT_DISABLE_COMPOSITING_MODE=1), unless the environment
// already says, and this process (which then draws no GL) is kept from loading the software GL at
// all (GDK_GL=disable, unless the environment says otherwise, and no EGL vendor here); the web
// processes still get it. Changes the environment: call at process entry, before any
// thread starts and before the first EGL call.
void choose_rendering(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace platform::gtk
