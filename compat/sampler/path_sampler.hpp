// Posterior sample paths of a state-space model by forward filtering and backward sampling over
// the merged sequence of training and test inputs.
#pragma once

#include "core/storage.hpp"
#include "core/warnings.hpp"

#include <cstdint>

namespace markovgp {

// Where the paths go: element (s, k) of train is the first state component of path s at the
// k-th training input, at offset s + k*samples; test likewise for the test inputs.
struct PathOutputs {
    std::int32_t samples = 0;  // S, the number of paths
    std::uint32_t seed = 0;    // of the one normal stream all paths draw from
    double* train = nullptr;   // S x n, column-major
    double* test = nullptr;    // S x m, column-major
};

// Runs the Kalman filter over the merged steps (training steps observed with noise_variance),
// then draws S paths backwards from the last step. Returns the negative log evidence of y.
// x, y: n values, x ascending; xs: m values, ascending; model.step_count must be n + m, and
// entry k of the model links merged step k to k+1. Inverses that fail print the warning of
// markov_sampler_matern, draws that fail that of nrandnorm.
double sample_posterior_paths(const StateSpaceModel& model, double noise_variance, const double* x,
                              const double* y, std::int32_t n, const double* xs, std::int32_t m,
                              const PathOutputs& out, const WarningSink& warnings);

}  // namespace markovgp
