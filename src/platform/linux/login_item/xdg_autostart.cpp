/*
 * Writes, detects and removes an XDG autostart desktop entry for the application. entry_path picks
 * the file under an absolute XDG_CONFIG_HOME or, failing that, an absolute HOME plus .config.
 * entry builds the text, passing the executable and then each argument through exec_argument,
 * which quotes and escapes for the Exec key and then escapes once more for the entry's string
 * format. enable writes that text atomically, disable unlinks it and is_enabled checks for a
 * regular file there. All three return "no config dir" when entry_path finds no directory.
 */
#include "platform/linux/login_item/xdg_autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Characters that make an Exec argument need quoting.
bool is_reserved(char c) {
    // Any one of these characters puts the whole argument in double quotes; every other character,
    // '%' included, passes without them.
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '"':
        case '\'':
        case '\\':
        case '>':
        case '<':
        case '~':
        case '|':
        case '&':
        case ';':
        case '$':
        case '*':
        case '?':
        case '#':
        case '(':
        case ')':
        case '`':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string exec_argument(const std::string& argument) {
    std::string quoted;
    // An empty argument is quoted too, so it stays a word of its own ("") instead of vanishing
    // from the Exec line.
    bool needs_quotes = argument.empty();
    // The decision covers the whole argument before any output is built, because the opening quote
    // has to come first.
    for (const char c : argument) needs_quotes = needs_quotes || is_reserved(c);
    if (needs_quotes) quoted.push_back('"');
    for (const char c : argument) {
        // '%' is doubled whether or not the argument is quoted, since field codes are expanded
        // either way.
        if (c == '%') {
            quoted.append("%%");  // field codes start with '%'
            continue;
        }
        // Only these four characters are escaped inside the quotes. For example, a"b becomes
        // "a\"b" at this stage.
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
        quoted.push_back(c);
    }
    if (needs_quotes) quoted.push_back('"');
    // The value is itself a string of the entry format, where a backslash is written twice and line
    // breaks have escapes.
    std::string out;
    // The second pass doubles every backslash the first pass added. The a"b example from above
    // therefore lands in the file as "a\\"b".
    for (const char c : quoted) {
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '\n') {
            // A newline has already forced quoting above; here it turns into the two characters
            // \n, so the entry keeps to a single line.
            out.append("\\n");
        } else if (c == '\t') {
            out.append("\\t");
        } else if (c == '\r') {
            out.append("\\r");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

XdgAutostart::XdgAutostart(std::string app_id, std::string app_name, fs::path executable,
                           std::vector<std::string> arguments)
    : app_id_(std::move(app_id)),
      app_name_(std::move(app_name)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

// Only absolute values count, so a relative or empty XDG_CONFIG_HOME falls through to HOME. For
// example, with it unset and HOME=/home/u, the path is /home/u/.config/autostart/<app id>.desktop.
std::optional<fs::path> XdgAutostart::entry_path() const {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        return fs::path(config) / "autostart" / (app_id_ + ".desktop");
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return fs::path(home) / ".config" / "autostart" / (app_id_ + ".desktop");
    }
    return std::nullopt;
}

std::string XdgAutostart::entry() const {
    // The executable comes first, then each argument, joined by single spaces.
    std::string exec = exec_argument(executable_.string());
    for (const std::string& argument : arguments_) exec.append(" ").append(exec_argument(argument));
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           app_name_ +
           "\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n"
           "StartupNotify=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

velnor::Result<bool> XdgAutostart::is_enabled() {
    const auto path = entry_path();
    if (!path) return velnor::Error{"no config dir"};
    std::error_code ec;
    const bool present = fs::is_regular_file(*path, ec);
    // A missing file, or a path component that is not a directory, both mean "not enabled". Any
    // other error, such as a denied permission, is returned as an error.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return velnor::Error{ec.message()};
    return present;
}

velnor::Status XdgAutostart::enable() {
    const auto path = entry_path();
    if (!path) return velnor::Error{"no config dir"};
    std::error_code ec;
    // The autostart directory and its parents are created first; a directory that already exists
    // is not an error.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return velnor::Error{ec.message()};
    // Written beside the entry and renamed, so the session never reads half an entry.
    return velnor::write_atomic(*path, velnor::unique_temporary_sibling(*path), entry(), 0644);
}

velnor::Status XdgAutostart::disable() {
    const auto path = entry_path();
    if (!path) return velnor::Error{"no config dir"};
    // ENOENT counts as success, so disabling an entry that was never written, or disabling twice,
    // succeeds.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return velnor::Error{velnor::paths::system_error_text(errno)};
    }
    return {};
}

}  // namespace platform
