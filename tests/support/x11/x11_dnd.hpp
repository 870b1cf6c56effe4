// Drags files onto a window from another X client, speaking XDND (version 5) as a file
// manager does: enter, position, then leave or drop, with the file list handed over as
// "text/uri-list" through the XdndSelection.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class XdndSource {
  public:
    explicit XdndSource(std::vector<std::filesystem::path> files);  // $DISPLAY; throws when it cannot open
    ~XdndSource();
    XdndSource(const XdndSource&) = delete;
    XdndSource& operator=(const XdndSource&) = delete;

    // Enters the top-level `target` and moves to the root position; true once it accepts a copy.
    bool hover(unsigned long target, int root_x, int root_y, std::chrono::milliseconds limit);
    // Leaves the window it hovers over without dropping.
    void leave();
    // Drops where it hovers; true once the target reports that it took the files.
    bool drop(std::chrono::milliseconds limit);

    // Answers what the target asks meanwhile, for this long.
    void serve(std::chrono::milliseconds time) {
        pump_until([] { return false; }, time);
    }

  private:
    // Handles what arrives (selection requests are answered) until done() or the limit.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void send(const char* type, long l1, long l2, long l3, long l4);

    void* display_;
    unsigned long window_ = 0;
    unsigned long target_ = 0;
    std::string uri_list_;
    bool accepted_ = false;
    bool* status_seen_ = nullptr;  // set when an XdndStatus arrives
    bool finished_ = false;
    bool finished_ok_ = false;
};

// "file://" + the absolute path with every byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace testsupport
