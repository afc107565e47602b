/*
 * Turns two ascending input lists into per-step flags with a two-pointer merge, which relies on
 * the ordering that is_ascending tests.
 */
#include "compat/smoother/merge_inputs.hpp"

namespace markovgp {

std::vector<std::uint8_t> merge_inputs(const double* x, std::int32_t n, const double* xs,
                                       std::int32_t ns)
{
    std::vector<std::uint8_t> observed(static_cast<std::size_t>(n) + static_cast<std::size_t>(ns),
                                       1);
    std::int32_t i = 0, j = 0;
    std::size_t k = 0;
    while (i < n && j < ns) {
        // With x = {1, 2} and xs = {2}, 2 > 1 passes x[0], then 2 > 2 fails, giving 1, 0, 1.
        if (xs[j] > x[i]) {
            ++i;
        } else {
            observed[k] = 0;
            ++j;
        }
        ++k;
    }
    for (; j < ns; ++j, ++k) observed[k] = 0;  // the rest of xs, then the rest of x (flag 1)
    return observed;
}

bool is_ascending(const double* values, std::int32_t count)
{
    for (std::int32_t i = 0; i < count; ++i) {
        // Comparisons with NaN are false, so the order test alone would accept it.
        if (values[i] != values[i]) return false;  // NaN
        if (i > 0 && values[i] < values[i - 1]) return false;
    }
    return true;
}

}  // namespace markovgp
