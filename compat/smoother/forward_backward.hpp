// Posterior moments of every state of a linear-Gaussian model: the Kalman filter forward with a
// full per-step store, then a Rauch-Tung-Striebel pass backward that also yields the lag-one
// covariances between consecutive steps. Shared by the smoothers and the E-step.
#pragma once

#include "core/kalman_filter.hpp"
#include "core/warnings.hpp"

#include <cstdint>

namespace markovgp {

// Receives the smoothed moments of each step as the backward pass produces them, from step T-1
// down to step 0. The arrays are only valid during the call.
struct SmoothedMomentSink {
    void* context = nullptr;
    // mean: D values. cov: D x D column-major. lag_cov: D x D column-major, element (i, j) the
    // posterior covariance of component i at step t+1 and component j at step t; nullptr for
    // t = T-1, which has no successor.
    void (*emit)(void* context, std::int32_t t, const double* mean, const double* cov,
                 const double* lag_cov) = nullptr;
};

// Runs the filter over model.step_count steps and the backward pass, handing every step's
// moments to `sink`; returns the filter's sums. targets: one value per observed step, in step
// order. observed: T flags (nullptr: every step observed). label: the command named in the
// warning line when a predicted covariance is not positive definite.
//
// When the last step carries no observation, the lag-one covariance between the last two steps
// starts from a zero gain: conditioning on targets up to step T-2 only, it is Phi_(T-2) P_(T-2).
FilterResult forward_backward(const StateSpaceModel& model, const double* targets,
                              const ObservationNoise& noise, const std::uint8_t* observed,
                              const char* label, const SmoothedMomentSink& sink,
                              const WarningSink& warnings);

// The same on run-time sizes only, whatever the dimension; forward_backward gives bit-identical
// results. For tests and benchmarks of the dispatch.
FilterResult forward_backward_generic(const StateSpaceModel& model, const double* targets,
                                      const ObservationNoise& noise, const std::uint8_t* observed,
                                      const char* label, const SmoothedMomentSink& sink,
                                      const WarningSink& warnings);

}  // namespace markovgp
