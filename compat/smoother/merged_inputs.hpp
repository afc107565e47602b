// Gateway side of the commands that merge training and test inputs: both input lists checked
// and read, with the length of the merged sequence.
#pragma once

#include "compat/smoother/merge_inputs.hpp"
#include "host/gateway.hpp"

#include <cstdint>
#include <string>

namespace markovgp {

struct MergedInputs {
    const double* x = nullptr;  // n training inputs
    std::int32_t n = 0;
    const double* xs = nullptr;  // ns test inputs
    std::int32_t ns = 0;
    std::int32_t steps = 0;  // n + ns
};

// x and xs must be real double columns in ascending order without NaN: the host built Phi and Q
// for the merged order, and unsorted inputs would silently disagree with it.
inline MergedInputs read_merged_inputs(const host::Call& call, int x_arg, int xs_arg)
{
    MergedInputs in;
    in.n = call.row_count(x_arg, "x");
    in.ns = call.row_count(xs_arg, "xs");
    const auto argument = [](const char* name, int arg) {
        return std::string(name) + " (argument " + std::to_string(arg + 1) + ")";
    };
    if (std::int64_t{in.n} + in.ns > 2147483647)
        throw host::ArgumentError("sizes",
                                  argument("x", x_arg) + " and " + argument("xs", xs_arg) +
                                      " together have more than the 2147483647 steps supported");
    in.x = call.real_values(x_arg, "x", in.n);
    in.xs = call.real_values(xs_arg, "xs", in.ns);
    if (!is_ascending(in.x, in.n))
        throw host::ArgumentError(
            "x", argument("x", x_arg) + " must be in ascending order, without NaN");
    if (!is_ascending(in.xs, in.ns))
        throw host::ArgumentError(
            "xs", argument("xs", xs_arg) + " must be in ascending order, without NaN");
    in.steps = in.n + in.ns;
    return in;
}

}  // namespace markovgp
