// A program that updates itself: checks the manifest at argv[1] with the key argv[2], installs the newer
// release over its own executable and restarts into it with the same arguments.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/updater/linux_updater.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 65;
    self[n] = '\0';
    platform::UpdaterConfig config{
        {argv[1]}, argv[2], "0.2.16", self, std::vector<std::string>(argv, argv + argc)};
    auto updater = platform::make_linux_updater(config);
    if (!updater) {
        std::fprintf(stderr, "unavailable: %s\n", updater.error().c_str());
        return 2;
    }
    auto found = (*updater)->check();
    if (!found || !found->has_value()) {
        std::fprintf(stderr, "no update: %s\n", found ? "none" : found.error().c_str());
        return 3;
    }
    if (auto installed = (*updater)->download_and_install(**found); !installed) {
        std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
        return 4;
    }
    std::fprintf(stderr, "restart failed: %s\n", (*updater)->restart().error().c_str());
    return 5;
}
