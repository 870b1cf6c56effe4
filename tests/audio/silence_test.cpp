/*
 * Checks that is_silent accepts only input made of zeros, whether positive or negative, and also
 * an empty input. It must reject tiny values, a value near the float minimum, and NaN, even when
 * the NaN comes after zeros.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/audio.hpp"

namespace {

TEST(Silence, OnlyZerosAreSilent) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        std::string name;
        std::vector<float> samples;
        bool silent;
    } cases[] = {
        {"no samples", {}, true},
        {"zeros and negative zeros", {0.0f, -0.0f}, true},
        {"a tiny value", {0.0f, 1e-9f}, false},
        {"a denormal-sized value", {0.0f, 1e-38f}, false},
        {"a NaN alone", {std::nanf("")}, false},
        {"a NaN after a zero", {0.0f, nan}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(audio::is_silent(c.samples), c.silent) << c.name;
}

}  // namespace
