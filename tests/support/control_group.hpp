// A control group of a test's own (cgroup v1 or v2), made below the group the test runs in for one
// controller ("cpu", "memory"), so that limits set in it hold a child process; removed with the object
// once its processes are gone. Making one needs the right to (root, a delegated group); tests without it
// skip with the reason `make` gives.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/temp_dir.hpp"

namespace testsupport {

class ControlGroup {
  public:
    // The group, or why none can be made.
    static std::variant<std::unique_ptr<ControlGroup>, std::string> make(const std::string& controller) {
        const std::string mine = read_bytes("/proc/self/cgroup");
        const std::string mounts = read_bytes("/proc/self/mountinfo");
        std::istringstream lines(mine);
        std::string line;
        std::optional<std::filesystem::path> base;
        bool v2 = false;
        while (!base && std::getline(lines, line)) {
            const auto first = line.find(':');
            const auto second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
            const std::string path = line.substr(second + 1);
            const bool unified = line.substr(0, first) == "0" && controllers == ",,";
            if (!unified && controllers.find("," + controller + ",") == std::string::npos) continue;
            if (auto mount = mount_of(mounts, unified ? "" : controller)) {
                base = *mount / std::filesystem::path(path).relative_path();
                v2 = unified;
            }
        }
        if (!base) return "no " + controller + " controller is mounted for this process";
        if (v2) {
            // Children get the controller only when the parent hands it down, which it cannot while
            // processes sit in it.
            std::ofstream(*base / "cgroup.subtree_control") << "+" << controller;
            if (read_bytes(*base / "cgroup.subtree_control").find(controller) == std::string::npos)
                return "the " + controller + " controller cannot be handed to groups below " + base->string();
        }
        static int counter = 0;
        const std::filesystem::path dir =
            *base / ("velnor-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::error_code ec;
        if (!std::filesystem::create_directory(dir, ec))
            return "cannot make a group in " + base->string() + ": " + ec.message();
        return std::unique_ptr<ControlGroup>(new ControlGroup(dir, v2));
    }

    ControlGroup(const ControlGroup&) = delete;
    ControlGroup& operator=(const ControlGroup&) = delete;
    ~ControlGroup() {
        // A process that just ended may still be counted for a moment.
        for (int i = 0; i < 200 && ::rmdir(dir_.c_str()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

    bool v2() const { return v2_; }
    const std::filesystem::path& dir() const { return dir_; }

    // True when the kernel took the value.
    bool write(const std::string& name, const std::string& value) const {
        std::ofstream out(dir_ / name);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    }
    std::string read(const std::string& name) const { return read_bytes(dir_ / name); }

    // Moves the calling process into the group (for a child, before it does what the group holds).
    bool enter() const { return write("cgroup.procs", std::to_string(::getpid())); }

    // A "key value" line of one of the group's files, such as memory.stat's or memory.events'.
    std::optional<long long> field(const std::string& file, const std::string& key) const {
        std::istringstream in(read(file));
        std::string k;
        long long v = 0;
        while (in >> k >> v) {
            if (k == key) return v;
        }
        return std::nullopt;
    }

  private:
    ControlGroup(std::filesystem::path dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}

    // Where the hierarchy holding `controller` is mounted (the unified one for ""), when its root is
    // the hierarchy's own.
    static std::optional<std::filesystem::path> mount_of(const std::string& mountinfo,
                                                         const std::string& controller) {
        std::istringstream lines(mountinfo);
        std::string line;
        while (std::getline(lines, line)) {
            const auto dash = line.find(" - ");
            if (dash == std::string::npos) continue;
            std::istringstream left(line.substr(0, dash)), right(line.substr(dash + 3));
            std::string id, parent, device, root, point, type, source, options;
            if (!(left >> id >> parent >> device >> root >> point) || !(right >> type >> source >> options))
                continue;
            if (root != "/") continue;
            if (controller.empty() ? type == "cgroup2"
                                   : type == "cgroup" && ("," + options + ",").find("," + controller + ",") !=
                                                             std::string::npos) {
                return std::filesystem::path(point);
            }
        }
        return std::nullopt;
    }

    std::filesystem::path dir_;
    bool v2_;
};

}  // namespace testsupport
