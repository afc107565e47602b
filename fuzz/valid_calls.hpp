// A valid call of every command, built from four parameter bytes: the starting points from which
// the fuzzer mutates, the seed corpus, and the calls the reliability suites break on purpose.
//
//   params[0]: steps (1 + p % 12), params[1]: state dimension (1 + p % 4),
//   params[2]: the command's extra size (test inputs, projection parameters, kernel dimensions),
//   params[3]: seed of the values (and the sampler's path count and seed).
#pragma once

#include "fuzz/call_model.hpp"

#include <cstdint>

namespace markovgp::fuzz {

Call valid_call(int command, const std::uint8_t params[4]);

// The parameters of the committed seed corpus: 5 steps, D = 2, 2 extra, values seed 7.
extern const std::uint8_t seed_params[4];

// The number of outputs a valid call of the command asks for (for a command whose output count
// varies, the most; the valid call itself may ask for fewer).
int valid_output_count(int command);
// The fewest outputs a call of the command may ask for (the most: valid_output_count); 0 where
// the command takes a call without outputs as one asking for ans.
int fewest_output_count(int command);
// The optional inputs a call of the command may add after those of valid_call: the model
// commands' trailing options (and markov_model_laplace's start before them).
int optional_input_count(int command);

}  // namespace markovgp::fuzz
