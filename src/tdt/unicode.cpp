/*
 * Thin wrappers over ICU's UTF-8 macros, character properties and case mapping. next is the single
 * decoder shared by decode, to_valid_utf8, trim and split_white_space. It reads one code point,
 * advances the byte index and turns an invalid sequence into U+FFFD.
 */
#include "tdt/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace tdtkit::unicode {
namespace {

// Decodes the code point at i and advances i; U+FFFD for an invalid sequence.
char32_t next(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t idx = static_cast<int32_t>(i);
    // U8_NEXT moves idx past at least one byte even on an invalid sequence, so loops built on next
    // always make progress; a negative c marks the invalid case.
    U8_NEXT(p, idx, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(idx);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

struct CaseMapDeleter {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) out.push_back(next(s, i));
    return out;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = next(s, i);
        uint8_t buf[4];
        int32_t len = 0;
        // c is always a valid scalar value here, either decoded or U+FFFD, so the unchecked append
        // writes at most four bytes.
        U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return out;
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_alphabetic(char32_t c) {
    return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}

std::string to_lower(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects root case mapping, so the result does not depend on the
    // process locale. If the map cannot be opened, the text is returned unchanged.
    std::unique_ptr<UCaseMap, CaseMapDeleter> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) return std::string(s);
    // The first guess is three output bytes per input byte plus slack. On overflow ICU reports the
    // length it needs, the buffer is resized to that, and the second attempt runs.
    std::string out(s.size() * 3 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                 s.data(), static_cast<int32_t>(s.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(len));
            continue;
        }
        // Any other failure returns the input unchanged rather than a partial result.
        if (U_FAILURE(status)) return std::string(s);
        out.resize(static_cast<std::size_t>(len));
        return out;
    }
    return std::string(s);
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        // The index advances on a copy, so begin moves only past white space.
        if (!is_white_space(next(s, i))) break;
        begin = i;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        // end becomes the byte just past the last non-white character. Input that is all white
        // space leaves begin at the end and yields an empty view.
        if (!is_white_space(next(s, i))) end = i;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const bool space = is_white_space(next(s, i));
        // For "a \t bc" the pieces are "a" and "bc": a piece closes at the first white space after
        // it, and further white space is skipped.
        if (space && start != std::string_view::npos) {
            pieces.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    // A piece that runs to the end of the text has no white space to close it, so it is added
    // here.
    if (start != std::string_view::npos) pieces.push_back(s.substr(start));
    return pieces;
}

}  // namespace tdtkit::unicode
