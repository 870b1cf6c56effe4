// The choice of the web engine's drawing from the GPUs a process can reach.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/shell/rendering.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Node {
    std::string name;
    bool dangling = false;  // a link to a device that is gone
};

struct Case {
    const char* what;
    std::vector<Node> nodes;  // in the directory standing in for /dev/dri; none: no directory at all
    std::optional<std::string> preset;  // WEBKIT_DISABLE_COMPOSITING_MODE before the choice
    bool has_gpu;
    std::optional<std::string> after;
    std::optional<std::string> gdk_gl;  // GDK_GL after the choice
};

class RenderingTest : public ::testing::TestWithParam<Case> {
  protected:
    testsupport::TempDir tmp_;
    fs::path dir_ = tmp_ / "dri";
    // The choice writes it: unset for each case, put back after it.
    testsupport::ScopedEnv gdk_gl_{"GDK_GL", nullptr};
};

TEST_P(RenderingTest, CompositingOffOnlyWithoutAGpuAndWithoutAChoiceMade) {
    const Case& c = GetParam();
    if (!c.nodes.empty()) fs::create_directories(dir_);
    for (const auto& node : c.nodes) {
        if (node.dangling) {
            fs::create_symlink(dir_ / "gone", dir_ / node.name);
        } else {
            std::ofstream(dir_ / node.name).put('\0');
        }
    }
    // Also what the choice writes there is put back at the end.
    const testsupport::ScopedEnv preset("WEBKIT_DISABLE_COMPOSITING_MODE", c.preset);
    // The web processes inherit whatever GL vendor list the environment names.
    const testsupport::ScopedEnv vendor_list("__EGL_VENDOR_LIBRARY_FILENAMES",
                                             "/usr/share/glvnd/egl_vendor.d/50_mesa.json");

    EXPECT_EQ(platform::gtk::has_render_node(dir_), c.has_gpu);
    platform::gtk::choose_rendering(dir_);
    const char* now = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after);
    const char* gdk_gl = std::getenv("GDK_GL");
    EXPECT_EQ(gdk_gl ? std::optional<std::string>(gdk_gl) : std::nullopt, c.gdk_gl);
    const char* vendors = std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    EXPECT_EQ(vendors ? std::string(vendors) : "", "/usr/share/glvnd/egl_vendor.d/50_mesa.json");
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RenderingTest,
    ::testing::Values(
        Case{"no dri directory", {}, std::nullopt, false, "1", "disable"},
        Case{"only a primary node", {{"card0"}}, std::nullopt, false, "1", "disable"},
        Case{"a render node", {{"card0"}, {"renderD128"}}, std::nullopt, true, std::nullopt, std::nullopt},
        Case{"a render node that cannot be opened", {{"renderD128", true}}, std::nullopt, false, "1", "disable"},
        Case{"the environment chose compositing", {}, std::string("0"), false, "0", std::nullopt},
        Case{"the environment chose none", {{"renderD128"}}, std::string("1"), true, "1", std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& param) {
        std::string name = param.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
