/*
 * Picks the next decoder token from a row of scores, and converts model outputs and floats for the
 * cleaner. `next_token` either limits the choice to a whitelist with a bonus for copy-set ids, or
 * takes the plain argmax and lets the best copy-set id win only when its boosted score beats it.
 * `argmax_last` checks the logits tensor and passes its last row to `next_token`.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "cleanup/cleanup.hpp"

namespace cleanup {

namespace {

// `sorted` must be in ascending order for the binary search.
bool in_set(std::span<const int64_t> sorted, int64_t id) {
    return std::binary_search(sorted.begin(), sorted.end(), id);
}

}  // namespace

size_t next_token(std::span<const float> scores, std::span<const int64_t> copy_set,
                  const std::vector<int64_t>* whitelist, float copy_bias) {
    const size_t vocab = scores.size();
    const bool biased = copy_bias != 0.0F && !copy_set.empty();
    if (whitelist != nullptr) {
        // Id 1 is returned when no whitelisted id falls inside the vocabulary; among equal scores
        // the earliest id in the whitelist wins.
        size_t best = 1;
        float top = -std::numeric_limits<float>::infinity();
        for (const int64_t id : *whitelist) {
            if (id < 0 || static_cast<uint64_t>(id) >= vocab) continue;
            float value = scores[static_cast<size_t>(id)];
            if (biased && in_set(copy_set, id)) value += copy_bias;
            if (value > top) {
                best = static_cast<size_t>(id);
                top = value;
            }
        }
        return best;
    }
    size_t best = 0;
    float top = std::numeric_limits<float>::lowest();
    for (size_t id = 0; id < vocab; ++id) {
        if (scores[id] > top) {
            best = id;
            top = scores[id];
        }
    }
    if (!biased) return best;
    std::optional<size_t> copy_best;
    float copy_top = std::numeric_limits<float>::lowest();
    for (const int64_t id : copy_set) {
        if (id < 0 || static_cast<uint64_t>(id) >= vocab) continue;
        if (scores[static_cast<size_t>(id)] > copy_top) {
            copy_best = static_cast<size_t>(id);
            copy_top = scores[static_cast<size_t>(id)];
        }
    }
    // The copy token wins only against an argmax outside the copy set: with top 5.0 at id 7 (not
    // in the set) and the best copy score 3.0 plus bias 2.5, 5.5 beats 5.0 and the copy id is
    // returned; had id 7 been in the copy set, it would stay.
    if (copy_best && copy_top + copy_bias > top && !in_set(copy_set, static_cast<int64_t>(best)))
        return *copy_best;
    return best;
}

velnor::Result<size_t> argmax_last(const ort::Outputs& outputs, std::span<const int64_t> copy_set,
                                   const std::vector<int64_t>* whitelist, float copy_bias) {
    const ort::Tensor* logits = outputs.get("logits");
    if (logits == nullptr) return velnor::error("model output `logits` is missing");
    if (logits->element_type() != ort::ElementType::Float)
        return velnor::error("model output `logits` is not a float tensor");
    const auto& shape = logits->shape();
    if (shape.size() < 2) return velnor::error("model output `logits` has fewer than two dimensions");
    // The last two dimensions are rows and vocabulary; any leading batch dimensions only make the
    // data longer.
    const auto vocab = static_cast<size_t>(shape[shape.size() - 1]);
    const auto rows = static_cast<size_t>(shape[shape.size() - 2]);
    if (rows == 0) return velnor::error("model output `logits` has no rows");
    const auto data = logits->f32_data();
    // The last row of the last batch entry: row-major, so the last `vocab` elements of the first
    // `vocab * rows` ones.
    if (data.size() < vocab * rows) return velnor::error("model output `logits` is shorter than its shape");
    return next_token(data.subspan(vocab * (rows - 1), vocab), copy_set, whitelist, copy_bias);
}

velnor::Result<ort::Tensor> owned_f32(const ort::Outputs& outputs, std::string_view name) {
    const ort::Tensor* tensor = outputs.get(name);
    if (tensor == nullptr) return velnor::error("model output `" + std::string(name) + "` is missing");
    if (tensor->element_type() != ort::ElementType::Float)
        return velnor::error("model output `" + std::string(name) + "` is not a float tensor");
    // The copy no longer refers to the run's outputs, so it can outlive them.
    return ort::Tensor::f32(tensor->shape(), tensor->f32_data());
}

std::string float_text(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Shortest round-trip digits in scientific form, then written out in plain decimal.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(sci.substr(e + 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int point = exponent + 1;  // digits before the decimal point
    // For 0.001F, "1e-03" gives the digits "1" and point -2, so "0." plus two zeros plus "1" makes
    // "0.001".
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

}  // namespace cleanup
