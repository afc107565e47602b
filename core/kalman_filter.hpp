// The forward recursion every state-space command runs: a Kalman filter over the steps of a
// linear-Gaussian model whose state is observed through its first component plus noise.
#pragma once

#include "core/storage.hpp"

#include <cstdint>
#include <vector>

namespace markovgp {

// Observation-noise variance: one value for every observed step, or one per observed step
// (indexed like the targets) when per_step is set.
struct ObservationNoise {
    double variance = 0.0;
    const double* per_step = nullptr;

    double at(std::int32_t c) const { return per_step != nullptr ? per_step[c] : variance; }
};

// The sums over observed steps, and the filter's state after the last step.
struct FilterResult {
    double neg_log_evidence = 0.0;      // sum of 0.5 (log S + log 2 pi + r^2 / S)
    double half_quad_sum = 0.0;         // sum of 0.5 r^2 / S
    double log_det_sum = 0.0;           // sum of log S
    double quad_sum = 0.0;              // sum of r^2 / S
    std::vector<double> gain;           // D: the gain of the last observed step (zeros if none)
    std::vector<double> filtered_mean;  // D
    std::vector<double> filtered_cov;   // D x D row-major
};

// Per-step results kept for a backward pass; zero-filled on creation.
struct FilterStore {
    FilterStore(std::int32_t step_count, std::int32_t dim);

    PerStepVectors filtered_means;   // T x D: [t] = m_t
    PerStepMatrices filtered_covs;   // T x D x D: [t] = P_t
    PerStepMatrices transitions;     // (T-1) x D x D: [k] = Phi_k
    PerStepMatrices predicted_covs;  // (T-1) x D x D: [k] = predicted covariance of step k+1
};

// Runs the filter over model.step_count steps. targets: one value per observed step, in step
// order. observed: T flags (nullptr: every step observed). store: filled when not nullptr.
// Dimensions 1 to 6 run on compile-time sizes; the order of operations is the same for all.
FilterResult kalman_filter(const StateSpaceModel& model, const double* targets,
                           const ObservationNoise& noise, const std::uint8_t* observed,
                           FilterStore* store);

// The same recursion on run-time sizes only, whatever the dimension; kalman_filter gives
// bit-identical results. For tests and benchmarks of the dispatch.
FilterResult kalman_filter_generic(const StateSpaceModel& model, const double* targets,
                                   const ObservationNoise& noise, const std::uint8_t* observed,
                                   FilterStore* store);

}  // namespace markovgp
