/*
 * Provides UTF-8 helpers built on ICU's U8_NEXT, read through read_at with a window of at most
 * four bytes. Ill-formed input is handled two ways: next() and everything built on it step one
 * byte and yield kReplacement for each step. lossy() instead replaces each maximal ill-formed
 * subsequence once. The JSON string writer scans eight bytes at a time for anything that needs
 * escaping or checking. It falls back to the library's serializer when the text is not UTF-8.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/json.hpp"

namespace velnor::text {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The sequence at `at` read by ICU, which takes well-formed UTF-8 exactly as Unicode defines it. The
// window of four bytes keeps its 32-bit lengths away from texts above 2 GiB. `length` is what ICU
// passed over: the whole sequence, or the maximal ill-formed subsequence (then the result is negative).
UChar32 read_at(std::string_view text, std::size_t at, std::int32_t& length) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + at);
    const auto available = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
    UChar32 c = 0;
    length = 0;
    U8_NEXT(bytes, length, available, c);
    return c;
}

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t at) {
    std::int32_t length = 0;
    return read_at(text, at, length) < 0 ? 0 : static_cast<std::size_t>(length);
}

char32_t next(std::string_view text, std::size_t& pos) {
    std::int32_t length = 0;
    const UChar32 c = read_at(text, pos, length);
    if (c < 0) {
        // Steps one byte only, so the next call resumes at the following byte, even inside an
        // ill-formed sequence.
        ++pos;
        return kReplacement;
    }
    pos += static_cast<std::size_t>(length);
    return static_cast<char32_t>(c);
}

std::size_t char_length(std::string_view text, std::size_t at) {
    // At least 1, so a loop that steps by it always gets past an ill-formed byte.
    return std::max<std::size_t>(sequence_length(text, at), 1);
}

// Steps back over continuation bytes to a lead byte or to position 0; at must be below
// text.size().
std::size_t sequence_start(std::string_view text, std::size_t at) {
    while (at > 0 && is_continuation(text[at])) --at;
    return at;
}

std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    // text.size() is an upper bound, since each character takes at least one byte.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out.push_back(next(text, pos));
    return out;
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) next(text, pos);
    return n;
}

void append_utf8(std::string& out, char32_t c) {
    // U8_MAX_LENGTH bytes hold the longest sequence U8_APPEND_UNSAFE writes.
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buf, length, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(length));
}

std::string encode(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::int32_t length = 0;
        // For "\xE2\x82A", ICU passes over both bytes as one ill-formed subsequence, so lossy
        // gives one U+FFFD and "A", where decode() gives two kReplacement and "A".
        if (read_at(bytes, i, length) < 0) {
            out += kReplacementUtf8;
        } else {
            out.append(bytes.substr(i, static_cast<std::size_t>(length)));
        }
        // Both branches advance by ICU's length, which is at least one byte because U8_NEXT always
        // consumes the lead byte.
        i += static_cast<std::size_t>(length);
    }
    return out;
}

bool is_white_space(char32_t c) {
    // Uses the Unicode White_Space property, so the no-break space and other non-ASCII spaces
    // count.
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_start(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        if (!is_white_space(next(text, pos))) break;
        begin = pos;
    }
    return text.substr(begin);
}

std::string_view trim_end(std::string_view text) {
    // Backwards, so that only the trailing white space is read. A character counts only when it fills
    // the bytes up to the end, as reading from the start would take it; continuation bytes left over
    // after it are malformed bytes, which stay.
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = sequence_start(text, end - 1);
        std::size_t pos = start;
        const char32_t c = next(text, pos);
        // For "a" followed by C2 A0 (a no-break space), start is 1 and next reads to 3, which
        // equals end, so end becomes 1; for "a \x80", pos stops at 2, short of end 3, and the
        // trailing byte stays.
        if (pos != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

bool is_blank(std::string_view text) {
    return trim_start(text).empty();
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    // Pieces are views into text; runs of white space, and white space at either end, give no
    // empty pieces.
    std::size_t piece_start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const bool space = is_white_space(next(text, pos));
        if (space && piece_start != std::string_view::npos) {
            pieces.push_back(text.substr(piece_start, at - piece_start));
            piece_start = std::string_view::npos;
        } else if (!space && piece_start == std::string_view::npos) {
            piece_start = at;
        }
    }
    if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
    return pieces;
}

namespace {

// Whether any of the 8 bytes is a control character, a quotation mark, a backslash or not ASCII.
bool needs_care(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto zero_byte = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // Each term sets a high bit for a matching byte: w & highs for bytes of 0x80 and above,
    // below_space for bytes under 0x20, and zero_byte on w XORed with a repeated '"' or '\\'. Only
    // whether any byte matched is used, and the byte path in append_json_string checks each byte
    // again; DEL (0x7F) is not flagged.
    const std::uint64_t below_space = (w - 0x20 * ones) & ~w & highs;
    return ((w & highs) | below_space | zero_byte(w ^ ('"' * ones)) | zero_byte(w ^ ('\\' * ones))) != 0;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, NotUtf8 not_utf8) {
    const std::size_t start = out.size();
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        std::uint64_t word = 0;
        // The fast path needs eight bytes left; a shorter tail is checked byte by byte.
        if (i + sizeof word <= text.size()) {
            std::memcpy(&word, text.data() + i, sizeof word);
            // No byte of the word needs escaping or checking, so all eight join the pending run.
            if (!needs_care(word)) {
                i += sizeof word;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // kept lets the byte through unchecked, so ill-formed UTF-8 reaches the output as it
            // is.
            if (not_utf8 == NotUtf8::kept) {
                ++i;
                continue;
            }
            const std::size_t length = sequence_length(text, i);
            if (length == 0) {
                // Drops what this call appended and writes the whole text through to_compact,
                // which puts U+FFFD in place of ill-formed bytes; anything that was in out before
                // the call stays.
                out.resize(start);
                out += to_compact(Json(std::string(text)));
                return;
            }
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // Copies the pending run before writing the escape; run then starts after the escaped
        // byte.
        out.append(text, run, i - run);
        append_escape(out, c);
        run = ++i;
    }
    out.append(text, run, text.size() - run);
    out += '"';
}

}  // namespace velnor::text
