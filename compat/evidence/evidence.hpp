// Negative log evidence of the targets under a state-space model, by one forward pass of the
// Kalman filter with every step observed and nothing kept per step.
#pragma once

#include "core/kalman_filter.hpp"

namespace markovgp {

struct Evidence {
    double neg_log_evidence = 0.0;
    double half_quad_sum = 0.0;  // the data-fit part: 0.5 sum of r^2 / S
};

struct EvidenceTerms {
    double neg_log_evidence = 0.0;
    double log_det_sum = 0.0;  // sum of log S
    double quad_sum = 0.0;     // sum of r^2 / S
};

// y: step_count targets; sigma2: the noise variance of every step.
Evidence negative_log_evidence(const StateSpaceModel& model, const double* y, double sigma2);

// y, noise: step_count values each; noise[t] is the variance (not its logarithm) of step t.
EvidenceTerms evidence_terms(const StateSpaceModel& model, const double* y, const double* noise);

}  // namespace markovgp
