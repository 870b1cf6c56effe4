/*
 * Answers character-class and case questions and converts text between UTF-8 and Unicode normal
 * forms, all by delegating to ICU. Text crosses into ICU's UTF-16 strings through the two local
 * helpers, so every string function here decodes its UTF-8 input, works in ICU and encodes the
 * result back. The property tests take single code points and hold no state.
 */
#include "cleanup/tokenizer/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <stdexcept>

namespace cleanup::tokenizer::unicode {

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
    return is_alphabetic(c) || is_numeric(c);
}

bool is_punctuation(char32_t c) {
    // The four ASCII ranges cover every printable character that is neither alphanumeric nor a
    // space, so symbols such as '$', '+', '<', '^' and '|' count as punctuation here even though
    // Unicode files them under symbol categories; everything else falls back to the general
    // category.
    if (c < 0x80 && ((c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
                     (c >= '{' && c <= '~')))
        return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

bool is_mark(char32_t c) {
    // U_GET_GC_MASK turns the general category into a one-bit mask, so a single AND against the
    // mark mask tests all three mark categories at once.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

namespace {

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
    // ICU takes an int32_t length, so the view's size is narrowed to that type.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string lower_char(char32_t c) {
    // A lone code point has no neighbours, so context-dependent case rules cannot fire, yet a full
    // mapping may still yield several characters, which is why a string comes back.
    icu::UnicodeString s(static_cast<UChar32>(c));
    s.toLower(icu::Locale::getRoot());
    return to_utf8(s);
}

std::string upper_char(char32_t c) {
    icu::UnicodeString s(static_cast<UChar32>(c));
    s.toUpper(icu::Locale::getRoot());
    return to_utf8(s);
}

std::string lower_string(std::string_view text) {
    icu::UnicodeString s = from_utf8(text);
    s.toLower(icu::Locale::getRoot());
    return to_utf8(s);
}

std::string normalize(std::string_view text, Form form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = nullptr;
    switch (form) {
        case Form::nfc:
            normalizer = icu::Normalizer2::getNFCInstance(status);
            break;
        case Form::nfd:
            normalizer = icu::Normalizer2::getNFDInstance(status);
            break;
        case Form::nfkc:
            normalizer = icu::Normalizer2::getNFKCInstance(status);
            break;
        case Form::nfkd:
            normalizer = icu::Normalizer2::getNFKDInstance(status);
            break;
    }
    // ICU owns the instances it hands out, so nothing is freed here; failing to get one, or to
    // normalize, is thrown as std::runtime_error rather than returned, and the second message
    // carries ICU's error name.
    if (U_FAILURE(status) || normalizer == nullptr)
        throw std::runtime_error("Unicode normalizer unavailable");
    const icu::UnicodeString result = normalizer->normalize(from_utf8(text), status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("Unicode normalization failed: ") + u_errorName(status));
    return to_utf8(result);
}

}  // namespace cleanup::tokenizer::unicode
