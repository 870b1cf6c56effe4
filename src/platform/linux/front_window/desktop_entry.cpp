/*
 * Finds an application's display name in the XDG desktop entry files. application_dirs lists the
 * directories and messages_locale picks the locale. application_name then scans each directory's
 * .desktop files in sorted order, reads the [Desktop Entry] group with read_entry, and returns the
 * Name that localized_name picks. An entry whose StartupWMClass matches, in any directory, is
 * preferred over one whose file stem matches. Both comparisons are done after ASCII lowercasing.
 * Nothing is cached, so every call reads the files again.
 */
#include "platform/linux/front_window/desktop_entry.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace platform {
namespace {

// Only ASCII A to Z are folded, so bytes of multi-byte UTF-8 characters pass through unchanged.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // A line of only spaces and tabs becomes empty, which read_entry then skips.
    if (first == std::string::npos) return {};
    // A trailing carriage return is cut as well, so files with CRLF line ends parse: "Name=Foo\r"
    // yields "Foo".
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

const char* env(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to the empty string counts as unset, so callers fall back to their defaults.
    return value && *value ? value : nullptr;
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> read_entry(const std::filesystem::path& file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    std::string line;
    bool in_group = false;
    // A file that cannot be opened yields no lines, so the result is an empty map.
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // A second group header ends the group, so keys of later groups are never read; groups
            // before [Desktop Entry] are skipped until it appears.
            if (in_group) break;
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // emplace keeps the first value when a key repeats. Localized keys are stored with their
        // bracket suffix, such as "Name[de]", which localized_name looks up literally.
        keys.emplace(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
    return keys;
}

// Name[lang_COUNTRY@MODIFIER], Name[lang_COUNTRY], Name[lang@MODIFIER], Name[lang], Name.
std::optional<std::string> localized_name(const std::map<std::string, std::string>& keys,
                                          std::string locale) {
    // Drops the encoding but keeps a modifier that follows it: "de_DE.UTF-8@euro" becomes
    // "de_DE@euro".
    if (const auto dot = locale.find('.'); dot != std::string::npos) {
        const auto at = locale.find('@', dot);
        locale = locale.substr(0, dot) + (at == std::string::npos ? "" : locale.substr(at));
    }
    // Country and modifier keep their "_" and "@", so concatenation rebuilds the key text:
    // "de_DE@euro" splits into "de", "_DE" and "@euro".
    std::string lang = locale, country, modifier;
    if (const auto at = lang.find('@'); at != std::string::npos) {
        modifier = lang.substr(at);
        lang.erase(at);
    }
    if (const auto underscore = lang.find('_'); underscore != std::string::npos) {
        country = lang.substr(underscore);
        lang.erase(underscore);
    }
    std::vector<std::string> candidates;
    // An empty locale, C and POSIX have no localized names, so only the plain Name is tried.
    if (!lang.empty() && lang != "C" && lang != "POSIX") {
        if (!country.empty() && !modifier.empty()) candidates.push_back(lang + country + modifier);
        if (!country.empty()) candidates.push_back(lang + country);
        if (!modifier.empty()) candidates.push_back(lang + modifier);
        candidates.push_back(lang);
    }
    for (const std::string& candidate : candidates) {
        // An empty localized value is passed over in favour of a less specific key.
        if (auto found = keys.find("Name[" + candidate + "]");
            found != keys.end() && !found->second.empty()) {
            return found->second;
        }
    }
    if (auto found = keys.find("Name"); found != keys.end() && !found->second.empty()) return found->second;
    return std::nullopt;
}

bool stem_matches(const std::filesystem::path& file, const std::string& wanted) {
    // For "org.gnome.Terminal.desktop" the stem is "org.gnome.terminal". It matches wanted
    // "org.gnome.terminal" whole, or "terminal" as the part after the last dot; wanted must
    // already be lowercase.
    const std::string stem = lower(file.stem().string());
    if (stem == wanted) return true;
    const auto dot = stem.rfind('.');
    return dot != std::string::npos && stem.substr(dot + 1) == wanted;
}

}  // namespace

std::vector<std::filesystem::path> application_dirs() {
    // Order matters, because application_name returns the first match; the user's own directory
    // therefore comes before the system ones.
    std::vector<std::filesystem::path> dirs;
    if (const char* data_home = env("XDG_DATA_HOME")) {
        dirs.emplace_back(std::filesystem::path(data_home) / "applications");
    } else if (const char* home = env("HOME")) {
        dirs.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    }
    std::stringstream data_dirs(env("XDG_DATA_DIRS") ? env("XDG_DATA_DIRS") : "/usr/local/share:/usr/share");
    std::string dir;
    while (std::getline(data_dirs, dir, ':')) {
        // Empty segments, as in "a::b", are skipped.
        if (!dir.empty()) dirs.emplace_back(std::filesystem::path(dir) / "applications");
    }
    return dirs;
}

std::string messages_locale() {
    // The first one set wins, in this order, so LC_ALL overrides the other two.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = env(name)) return value;
    }
    return {};
}

std::optional<std::string> application_name(const std::string& wm_instance, const std::string& wm_class,
                                            const std::vector<std::filesystem::path>& dirs,
                                            const std::string& locale) {
    // Lowercased once here, so each comparison against the lowercased stems and StartupWMClass
    // values ignores ASCII case.
    const std::string instance = lower(wm_instance), klass = lower(wm_class);
    if (instance.empty() && klass.empty()) return std::nullopt;
    // Two passes: an explicit StartupWMClass anywhere beats a file name that happens to match.
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::filesystem::path& dir : dirs) {
            // A missing or unreadable directory sets error and is skipped. An error partway
            // through the listing stops that directory's scan but keeps the files already
            // collected.
            std::error_code error;
            std::vector<std::filesystem::path> files;
            for (auto it = std::filesystem::directory_iterator(dir, error);
                 !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
                if (it->path().extension() == ".desktop") files.push_back(it->path());
            }
            // Sorting makes the choice among several matching files in one directory independent
            // of the order the directory is listed in.
            std::sort(files.begin(), files.end());
            for (const std::filesystem::path& file : files) {
                // Pass 1 filters by file name before reading the file. Pass 0 has to read every
                // file to see its StartupWMClass.
                if (pass == 1 &&
                    !(stem_matches(file, klass) || (!instance.empty() && stem_matches(file, instance)))) {
                    continue;
                }
                const auto keys = read_entry(file);
                if (pass == 0) {
                    auto wm = keys.find("StartupWMClass");
                    if (wm == keys.end()) continue;
                    const std::string value = lower(wm->second);
                    if (value != klass && value != instance) continue;
                }
                // Hidden=true marks an entry as deleted; it is skipped and the search goes on.
                if (auto hidden = keys.find("Hidden"); hidden != keys.end() && hidden->second == "true")
                    continue;
                // A matching entry that has no usable Name is passed over as well.
                if (auto name = localized_name(keys, locale)) return name;
            }
        }
    }
    return std::nullopt;
}

}  // namespace platform
