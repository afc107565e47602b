/*
 * Checks on small literal inputs that merge_inputs marks training steps with 1 and test steps with
 * 0 in merged order, and which sequences is_ascending accepts.
 */
#include "compat/smoother/merge_inputs.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace markovgp {
namespace {

// In the second case the merged order is 0.5, 1, 2, 2, 2, 3, 9; both test 2s precede the training
// 2, giving 0 1 0 0 1 1 0.
TEST(MergeInputs, TestStepsComeFirstOnTiesAndTheRestFollows)
{
    const struct {
        std::vector<double> x, xs;
        std::vector<std::uint8_t> want;
    } cases[] = {
        {{1, 2}, {1}, {0, 1, 1}},
        {{1, 2, 3}, {0.5, 2, 2, 9}, {0, 1, 0, 0, 1, 1, 0}},
        {{1, 2}, {}, {1, 1}},
        {{}, {3, 4}, {0, 0}},
        {{5, 6}, {1, 2}, {0, 0, 1, 1}},
        {{1, 2}, {5, 6}, {1, 1, 0, 0}},
        {{}, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merge_inputs(c.x.data(), static_cast<std::int32_t>(c.x.size()), c.xs.data(),
                               static_cast<std::int32_t>(c.xs.size())),
                  c.want);
}

TEST(IsAscending, TiesAllowedNaNAndDescentRejected)
{
    const double ok[] = {1, 1, 2}, down[] = {1, 0.5}, nan[] = {1, NAN, 3}, first_nan[] = {NAN};
    EXPECT_TRUE(is_ascending(ok, 3));
    EXPECT_TRUE(is_ascending(nullptr, 0));
    EXPECT_FALSE(is_ascending(down, 2));
    EXPECT_FALSE(is_ascending(nan, 3));
    EXPECT_FALSE(is_ascending(first_nan, 1));
}

}  // namespace
}  // namespace markovgp
