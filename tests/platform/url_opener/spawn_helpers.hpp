// Fake desktop tools for tests: a script that records its arguments (one per line) and its pid, then
// stays alive so that a caller which waited for it would be caught.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace platformtest {

// Writes `dir/name`, an executable script recording into `dir/name.args` and `dir/name.pid`.
inline void write_recording_tool(const std::filesystem::path& dir, const std::string& name) {
    const std::filesystem::path script = dir / name;
    testsupport::write_file(script,
                            "#!/bin/sh\n"
                            "echo $$ > \"$0.pid.tmp\"\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                            "mv \"$0.args.tmp\" \"$0.args\"; mv \"$0.pid.tmp\" \"$0.pid\"\n"
                            "exec sleep 60\n");
    ::chmod(script.c_str(), 0755);
}

// The recorded arguments once the tool has run (empty when it did not run within a few seconds), and
// the tool is stopped.
inline std::vector<std::string> recorded_arguments(
    const std::filesystem::path& dir, const std::string& name,
    std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto args = dir / (name + ".args");
    const auto pid = dir / (name + ".pid");
    if (!testsupport::wait_until([&] { return std::filesystem::exists(pid); }, wait,
                                 std::chrono::milliseconds(10)))
        return {};
    ::kill(std::stoi(testsupport::read_bytes(pid)), SIGTERM);
    std::vector<std::string> out;
    std::string text = testsupport::read_bytes(args);
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace platformtest
