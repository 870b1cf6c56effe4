/*
 * Wraps Oniguruma. The library is set up once for UTF-8 before the first compile, and each Regex
 * owns its compiled pattern through a deleter that frees it. find_all collects successive
 * non-overlapping matches as byte ranges. Compile and search errors become std::runtime_error
 * carrying Oniguruma's message.
 */
#include "cleanup/tokenizer/regex.hpp"

#include <oniguruma.h>

#include <mutex>
#include <stdexcept>

#include "common/text.hpp"

namespace cleanup::tokenizer {

namespace {

void init_oniguruma() {
    static std::once_flag once;
    // call_once runs the setup once, even when patterns are compiled from several threads.
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

struct RegionDeleter {
    // The second argument makes Oniguruma free the region struct itself as well as its arrays.
    void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

}  // namespace

void Regex::Free::operator()(re_pattern_buffer* handle) const {
    onig_free(handle);
}

Regex::Regex(std::string_view pattern) {
    init_oniguruma();
    OnigErrorInfo info{};
    regex_t* handle = nullptr;
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig_new(&handle, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        throw std::runtime_error("invalid regular expression `" + std::string(pattern) +
                                 "`: " + reinterpret_cast<const char*>(message));
    }
    handle_.reset(handle);
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
    const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = str + text.size();
    std::size_t pos = 0;
    // Using <= lets a pattern that can match empty text report an empty match at the very end.
    while (pos <= text.size()) {
        // One region is reused for every search, so it is cleared first.
        onig_region_clear(region.get());
        // Searching the whole string from pos, rather than a substring, lets anchors and
        // lookbehind see the text before pos.
        const int rc = onig_search(handle_.get(), str, end, str + pos, end, region.get(), ONIG_OPTION_NONE);
        if (rc == ONIG_MISMATCH) break;
        if (rc < 0) {
            OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
            onig_error_code_to_str(message, rc);
            throw std::runtime_error(std::string("regular expression search failed: ") +
                                     reinterpret_cast<const char*>(message));
        }
        const auto b = static_cast<std::size_t>(region->beg[0]);
        const auto e = static_cast<std::size_t>(region->end[0]);
        out.emplace_back(b, e);
        if (e > b) {
            pos = e;
        } else {
            // An empty match: step over one character so the search moves on.
            if (b >= text.size()) break;
            pos = b + velnor::text::char_length(text, b);
        }
    }
    return out;
}

}  // namespace cleanup::tokenizer
