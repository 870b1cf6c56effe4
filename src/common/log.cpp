/*
 * Writes diagnostics to standard error: log() adds the bracketed area tag, and log_line() appends
 * the newline and writes the line from one buffer.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velnor {

void log_line(std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    const char* data = buffer.data();
    size_t left = buffer.size();
    while (left > 0) {
        // A short write goes on from where it stopped, and an interrupted one is retried.
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

void log(std::string_view area, std::string_view text) {
    std::string line;
    // The 3 extra bytes are for "[" and "] ".
    line.reserve(area.size() + text.size() + 3);
    line.push_back('[');
    line.append(area);
    line.append("] ");
    line.append(text);
    log_line(line);
}

}  // namespace velnor
