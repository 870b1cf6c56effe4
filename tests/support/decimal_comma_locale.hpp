// A locale that writes numbers with a decimal comma, for tests of what the program writes for machines.
// Where the machine has none installed, it is compiled with localedef into a directory of the test's own
// and LOCPATH names that directory for the rest of the process.
#pragma once

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testsupport {

inline constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";

// Whether `name` loads and writes its decimal point as a comma.
inline bool writes_decimal_comma(const char* name) {
    const locale_t loaded = ::newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr));
    if (loaded == static_cast<locale_t>(nullptr)) return false;
    const std::string point = ::nl_langinfo_l(RADIXCHAR, loaded);
    ::freelocale(loaded);
    return point == ",";
}

// Empty once kDecimalCommaLocale can be set (by name, through LC_ALL or setlocale); else why not. `dir`
// receives the compiled locale when the machine has none.
inline std::string provide_decimal_comma_locale(const std::filesystem::path& dir) {
    if (writes_decimal_comma(kDecimalCommaLocale)) return {};
    std::filesystem::create_directories(dir);
    // localedef reports warnings of the locale sources in its exit status; what counts is the result.
    const std::string command =
        "localedef -c -i de_DE -f UTF-8 '" + (dir / kDecimalCommaLocale).string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    ::setenv("LOCPATH", dir.c_str(), 1);
    if (writes_decimal_comma(kDecimalCommaLocale)) return {};
    return std::string("no locale ") + kDecimalCommaLocale + " here, and localedef could not make one in " +
           dir.string();
}

}  // namespace testsupport
