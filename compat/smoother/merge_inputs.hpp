// The order of training and test steps in one sorted sequence.
#pragma once

#include <cstdint>
#include <vector>

namespace markovgp {

// Merges the ascending training inputs x (n values) and test inputs xs (ns values) into one
// sequence of n + ns steps and returns its flags: 1 = training step, 0 = test step. A test input
// comes first unless it is strictly greater than the current training input, so ties put the
// test step before the training step.
std::vector<std::uint8_t> merge_inputs(const double* x, std::int32_t n, const double* xs,
                                       std::int32_t ns);

// True when every value is a number and none is smaller than the one before it.
bool is_ascending(const double* values, std::int32_t count);

}  // namespace markovgp
