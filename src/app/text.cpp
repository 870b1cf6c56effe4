/*
 * Decodes UTF-8 by hand so that trimming, splitting and validity checks see Unicode white space
 * rather than only ASCII, and words the messages for JSON values of the wrong type. The private
 * decoder underlies every scanner: a zero length from it means one malformed byte, which split and
 * trim keep as ordinary text and is_valid_utf8 rejects.
 */
#include "app/text.hpp"

#include <cstdint>

namespace app::text {
namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when it is malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    // Example: bytes C3 A9 give len 2 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9. The overlong C0
    // 80 decodes to 0, below min 0x80, and is refused, as are surrogates and anything above
    // U+10FFFF.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is malformed; this also keeps the loop below
    // inside the view.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t len = decode(s, i, cp);
        if (len != 0 && is_white_space(cp)) {
            if (i > start) pieces.push_back(s.substr(start, i - start));
            i += len;
            start = i;
        } else {
            // A malformed byte is stepped over one at a time and stays inside the current piece,
            // so "a\xFF b" splits into "a\xFF" and "b".
            i += len == 0 ? 1 : len;
        }
    }
    // The last piece has no white space after it and is closed here; empty or all-white input
    // yields no pieces.
    if (i > start) pieces.push_back(s.substr(start, i - start));
    return pieces;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        const std::size_t len = decode(s, begin, cp);
        // Leading trimming stops at the first malformed byte, which is kept.
        if (len == 0 || !is_white_space(cp)) break;
        begin += len;
    }
    // Scan forward so the end is always on a character boundary.
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t len = decode(s, i, cp);
        // A malformed byte counts as content, so end moves past it.
        if (len == 0) {
            len = 1;
            end = i + 1;
        } else if (!is_white_space(cp)) {
            end = i + len;
        }
        i += len;
    }
    return s.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view s) {
    // Empty input is valid.
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = decode(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string describe(const velnor::Json& value) {
    switch (value.type()) {
        case velnor::Json::value_t::null:
            return "null";
        case velnor::Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case velnor::Json::value_t::number_integer:
        case velnor::Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case velnor::Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case velnor::Json::value_t::string: {
            std::string out = "string ";
            // Quoted with the settings-file escaping, so the value x gives string "x".
            append_quoted(out, value.get_ref<const std::string&>());
            return out;
        }
        case velnor::Json::value_t::array:
            return "sequence";
        case velnor::Json::value_t::object:
            return "map";
        // Any other kind, such as binary or discarded values, reads as "value".
        default:
            return "value";
    }
}

std::string invalid_type(std::string_view what, std::string_view expected) {
    std::string out = "invalid type: ";
    out.append(what);
    out.append(", expected ");
    out.append(expected);
    return out;
}

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
                    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace app::text
