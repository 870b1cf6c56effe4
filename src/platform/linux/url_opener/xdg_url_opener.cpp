#include "platform/linux/url_opener/xdg_url_opener.hpp"

#include "platform/linux/process/process.hpp"

namespace platform {

velnor::Status XdgUrlOpener::open(const std::string& url) {
    const auto path = process::find_program(program_);
    if (!path) return velnor::Error{"cannot open " + url + ": " + program_ + " not found"};
    // The URL is one argument; "--" would be taken as a file name by xdg-open, so a leading '-' is refused.
    if (url.starts_with('-')) return velnor::Error{"cannot open " + url + ": not a URL"};
    auto started = process::spawn_detached(*path, {program_, url});
    if (!started) return velnor::Error{"cannot open " + url + ": " + started.error()};
    return {};
}

}  // namespace platform
