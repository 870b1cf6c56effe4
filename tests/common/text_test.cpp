// UTF-8 walking, repair, white space and JSON string literals, with the malformed input each reader
// meets: lone continuation bytes, overlong forms, surrogates, values above U+10FFFF, cut sequences.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velnor::text {
namespace {

// R is what the readers yield for malformed input; the case tables write it as R and its encoding
// as kR.
constexpr char32_t R = kReplacement;
// kR decodes to exactly R, as the case "a replacement character of its own" checks, so input that
// already holds it counts as valid.
const std::string kR = "\xEF\xBF\xBD";

// Every case goes through every reader, which must agree on where input is malformed but differ in
// how many replacements they write: the cut sequence of "cut at the end" gives two R from next,
// one per byte, but a single kR from lossy, since both bytes form one maximal ill-formed
// subsequence.
TEST(Text, ReadingUtf8) {
    struct Case {
        std::string name, bytes;
        bool valid;
        std::vector<char32_t> scalars;  // as `next` reads them: one U+FFFD per malformed byte
        std::string lossy;              // one U+FFFD per maximal ill-formed subsequence
    };
    const Case cases[] = {
        {"empty", "", true, {}, ""},
        {"ASCII", "a\x7F", true, {U'a', 0x7F}, "a\x7F"},
        {"smallest of each length",
         "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80",
         true,
         {0x80, 0x800, 0x10000},
         "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80"},
        {"largest of each length",
         "\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
         true,
         {0x7FF, 0xFFFF, 0x10FFFF},
         "\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
        {"around the surrogates",
         "\xED\x9F\xBF\xEE\x80\x80",
         true,
         {0xD7FF, 0xE000},
         "\xED\x9F\xBF\xEE\x80\x80"},
        {"a replacement character of its own", kR, true, {R}, kR},
        {"lone continuation", "a\x80", false, {U'a', R}, "a" + kR},
        {"overlong NUL", "\xC0\x80", false, {R, R}, kR + kR},
        {"overlong slash", "\xE0\x80\xAF", false, {R, R, R}, kR + kR + kR},
        {"surrogate", "\xED\xA0\x80", false, {R, R, R}, kR + kR + kR},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, {R, R, R, R}, kR + kR + kR + kR},
        {"no such lead byte", "\xF5\x80\xFF\xFE", false, {R, R, R, R}, kR + kR + kR + kR},
        {"cut at the end", "\xE6\x97", false, {R, R}, kR},
        {"cut before ASCII",
         "\xF0\x9F\x8E"
         "A",
         false,
         {R, R, R, U'A'},
         kR + "A"},
        {"cut before another lead", "\xE6\xE6\x97\xA5", false, {R, 0x65E5}, kR + "\xE6\x97\xA5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
        EXPECT_EQ(decode(c.bytes), c.scalars) << c.name;
        // count_chars must match what next yields, so it also counts each malformed byte once.
        EXPECT_EQ(count_chars(c.bytes), c.scalars.size()) << c.name;
        EXPECT_EQ(lossy(c.bytes), c.lossy) << c.name;

        std::string encoded;
        std::size_t steps = 0;
        // Walks the bytes with next alone, one step per scalar, so the advance must match
        // char_length and the step count must match the decoded scalars.
        for (std::size_t at = 0; at < c.bytes.size(); ++steps) {
            // sequence_length is 0 where no well-formed sequence starts, and char_length then
            // gives 1: in "cut before another lead" the first byte gives 0 and 1, and the next
            // step reads three bytes to 0x65E5.
            const std::size_t length = sequence_length(c.bytes, at);
            EXPECT_EQ(char_length(c.bytes, at), length == 0 ? 1 : length) << c.name << " at " << at;
            std::size_t pos = at;
            const char32_t scalar = next(c.bytes, pos);
            EXPECT_EQ(pos - at, char_length(c.bytes, at)) << c.name << " at " << at;
            // Only well-formed sequences are re-encoded, so for valid input the result must
            // rebuild the original bytes.
            if (length != 0) append_utf8(encoded, scalar);
            at = pos;
        }
        EXPECT_EQ(steps, c.scalars.size()) << c.name;
        if (c.valid) {
            EXPECT_EQ(encoded, c.bytes) << c.name;
        }
    }
    // These are the largest one-byte scalar and the largest scalar of all.
    EXPECT_EQ(encode(0x7F), "\x7F");
    EXPECT_EQ(encode(0x10FFFF), "\xF4\x8F\xBF\xBF");
}

TEST(Text, SequenceStart) {
    const std::string text = "a\xE6\x97\xA5\x80\x80";
    // Positions 2 and 3 lie inside the sequence led at 1, and the stray continuation bytes at 4
    // and 5 are also expected to map back to 1: sequence_start steps back over continuation bytes
    // to the nearest lead.
    const std::size_t starts[] = {0, 1, 1, 1, 1, 1};
    for (std::size_t at = 0; at < text.size(); ++at) EXPECT_EQ(sequence_start(text, at), starts[at]) << at;
    // With no lead before it, the walk stops at the start of the string.
    EXPECT_EQ(sequence_start("\x80\x80", 1), 0u);
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                              0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                              0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // char32_t has no usable stream output, so a failing value is printed as a hexadecimal
    // std::uint32_t.
    for (const char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << std::uint32_t{c};
    // Zero width space, the Mongolian vowel separator (White_Space until Unicode 6.3), word joiner,
    // byte-order mark, the neighbours of the ranges, the replacement character, beyond Unicode.
    const char32_t not_white[] = {0x00,   0x08,   0x0E,   0x1F,   0x21, 0x84,
                                  0x200B, 0x180E, 0x2060, 0xFEFF, R,    0x110000};
    for (const char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << std::uint32_t{c};
}

TEST(Text, Trimming) {
    struct Case {
        std::string in, start, end, both;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {" \t\r\n\v\f", "", "", ""},
        {"\u00a0\u3000hello world\u2028\u0085", "hello world\u2028\u0085", "\u00a0\u3000hello world",
         "hello world"},
        {"\u200bzero", "\u200bzero", "\u200bzero", "\u200bzero"},  // zero width space is not white space
        {"  a  b  ", "a  b  ", "  a  b", "a  b"},
        {"x\u2000", "x\u2000", "x", "x"},
        // Malformed bytes are never white space, also where they follow some.
        {"a \x80", "a \x80", "a \x80", "a \x80"},
        {"\x80 a ", "\x80 a ", "\x80 a", "\x80 a"},
        {"a\u00a0\x80", "a\u00a0\x80", "a\u00a0\x80", "a\u00a0\x80"},
        {" \xE2\x80 ", "\xE2\x80 ", " \xE2\x80", "\xE2\x80"},
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0",
         "\xC0\xA0x\xC0\xA0"},                                     // overlong space
        {"\xE2\x80\x80\x80", "\x80", "\xE2\x80\x80\x80", "\x80"},  // U+2000 and a stray byte
    };
    // In the last case the leading U+2000 is trimmed from the start, but the stray byte that ends
    // the string keeps trim_end from reaching it.
    for (const auto& c : cases) {
        EXPECT_EQ(trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(trim_end(c.in), c.end) << c.in;
        EXPECT_EQ(trim(c.in), c.both) << c.in;
        // A string is blank exactly when trimming both ends leaves nothing, so malformed bytes are
        // never blank.
        EXPECT_EQ(is_blank(c.in), c.both.empty()) << c.in;
    }
}

TEST(Text, SplittingAtWhiteSpace) {
    struct Case {
        std::string in;
        std::vector<std::string_view> pieces;
    };
    const Case cases[] = {
        {"", {}},
        {" \u3000\n", {}},
        {"\u2325 \u21e7 Space", {"\u2325", "\u21e7", "Space"}},
        {"  a\t\tb\u00a0c\u2029", {"a", "b", "c"}},
        {"a\x80 \xFF", {"a\x80", "\xFF"}},
        {"x\xC0\xA0y z", {"x\xC0\xA0y", "z"}},  // an overlong space does not separate
    };
    // White space at the ends or in runs yields no empty pieces, as the first two cases and the
    // runs in the fourth show.
    for (const auto& c : cases) EXPECT_EQ(split_white_space(c.in), c.pieces) << c.in;
}

// Each input is appended in both modes; the expectations differ only where the input is not UTF-8,
// which kept copies byte for byte and replaced turns into kR.
TEST(Text, JsonStringLiterals) {
    struct Case {
        std::string name, in, kept, replaced;
    };
    const Case cases[] = {
        {"empty", "", R"("")", R"("")"},
        {"quote, backslash, slash", R"(a"b\c/d)", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
        {"short forms", "\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
        {"other controls", std::string("\0\x01\x1F\x7F", 4),
         R"("\u0000\u0001\u001f)"
         "\x7F\"",
         R"("\u0000\u0001\u001f)"
         "\x7F\""},
        {"after a run of eight", "0123456789\"abcdefghij\n", R"("0123456789\"abcdefghij\n")",
         R"("0123456789\"abcdefghij\n")"},
        {"UTF-8 as it is", "caf\u00e9 \u65e5\U0001F399", "\"caf\u00e9 \u65e5\U0001F399\"",
         "\"caf\u00e9 \u65e5\U0001F399\""},
        {"not UTF-8",
         "a\"\xFF"
         "b",
         "\"a\\\"\xFF"
         "b\"",
         "\"a\\\"" + kR + "b\""},
        {"not UTF-8 after a run of eight", "abcdefghij\xC3", "\"abcdefghij\xC3\"",
         "\"abcdefghij" + kR + "\""},
    };
    for (const auto& c : cases) {
        for (const auto& [mode, expected] :
             {std::pair{NotUtf8::kept, c.kept}, {NotUtf8::replaced, c.replaced}}) {
            std::string out = "[1,";  // what is already written stays
            append_json_string(out, c.in, mode);
            EXPECT_EQ(out, "[1," + expected) << c.name << (mode == NotUtf8::kept ? " (kept)" : " (replaced)");
        }
    }
}

}  // namespace
}  // namespace velnor::text
