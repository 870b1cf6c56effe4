// Oniguruma also defines the POSIX regex names (regcomp, regexec, regfree, regerror). A process
// that links the tokenizer must still give every other library the C library's: Mesa's
// configuration reader, for one, compiles with regcomp and matches with regexec, and a pattern
// compiled by one library and run by the other hangs or crashes.
#include <dlfcn.h>
#include <link.h>
#include <regex.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup/tokenizer/regex.hpp"

namespace {

std::vector<std::string> loaded_objects() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name ? info->dlpi_name : "");
            return 0;
        },
        &names);
    return names;
}

std::ptrdiff_t position(const std::vector<std::string>& names, std::string_view part) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].find(part) != std::string::npos) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

}  // namespace

TEST(PosixRegexNamesTest, TheCLibraryComesFirst) {
    // The tokenizer's own patterns go through Oniguruma's API.
    const cleanup::tokenizer::Regex digits("\\d+");
    EXPECT_EQ(digits.find_all("a12b3").size(), 2U);

    const auto names = loaded_objects();
    const auto libc = position(names, "/libc.so");
    const auto onig = position(names, "/libonig.so");
    ASSERT_GE(libc, 0);
    ASSERT_GE(onig, 0);
    EXPECT_LT(libc, onig) << "Oniguruma is searched before the C library for the POSIX regex names";

    // What those libraries do: compile with regcomp, match with regexec, free with regfree.
    regex_t re;
    ASSERT_EQ(regcomp(&re, "a+b", REG_EXTENDED), 0);
    regmatch_t match[1];
    ASSERT_EQ(regexec(&re, "xaab", 1, match, 0), 0);
    EXPECT_EQ(match[0].rm_so, 1);
    EXPECT_EQ(match[0].rm_eo, 4);
    EXPECT_EQ(regexec(&re, "bbb", 1, match, 0), REG_NOMATCH);
    regfree(&re);
}
