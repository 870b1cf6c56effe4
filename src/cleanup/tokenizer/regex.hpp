#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct re_pattern_buffer;  // Oniguruma's compiled pattern

namespace cleanup::tokenizer {

// An Oniguruma pattern in its default syntax over UTF-8, as tokenizer definitions write them.
class Regex {
  public:
    // Throws std::runtime_error with Oniguruma's message when the pattern does not compile.
    explicit Regex(std::string_view pattern);

    // Non-overlapping matches, left to right, as byte ranges [begin, end).
    std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

  private:
    struct Free {
        void operator()(re_pattern_buffer* handle) const;
    };
    std::unique_ptr<re_pattern_buffer, Free> handle_;
};

}  // namespace cleanup::tokenizer
