// The posterior of a composed model's latent function at its own inputs given Gaussian sites
// (a target t_k and a variance r_k per input): what each iteration of an approximate inference
// (a Laplace approximation's Newton step, an expectation-propagation sweep) needs, and nothing
// the posterior at new inputs (model_posterior.hpp) carries besides.
//
// One Kalman filter runs forward over the inputs with the engine's own step (filter_step.hpp)
// and keeps of each step only u_k = Pp_k H' and H Pp_k H' (the filter's mean H mp_k goes into
// the mean's array until the backward pass overwrites it), and each step's transition A where
// smoother_transition_budget allows (else the backward pass makes it again from the gap). The
// backward pass is the adjoint of the filter (a Bryson-Frazier smoother): with lambda the adjoint
// of the filtered mean and Lambda of its covariance, site k's weight is a_k = (t_k - p_k) / S_k
// with p_k = H mp_k + u_k' lambda and S_k = H Pp_k H' + r_k, the mean at x_k is (r_k p_k + H Pp_k
// H' t_k) / S_k (a convex combination, exact however weak or strong the site), and lambda steps
// back by A' (lambda + H' a_k). The variance at x_k needs Lambda too, which steps back alike;
// without it the backward pass is O(D) per step beyond A' lambda.
#pragma once

#include "model/composed_model.hpp"
#include "model/observation_model.hpp"

#include <cstdint>
#include <vector>

namespace markovgp::model {

// What smooth_sites writes: arrays of the sites' count, none aliasing the sites' targets or
// variances.
struct SmoothedSites {
    double* mean = nullptr;      // E[f(x_k) | sites]: required
    double* variance = nullptr;  // Var[f(x_k) | sites], or null to skip the covariance's pass
    // ((K + R)^-1 t)_k at the observed inputs and 0 at the others, or null. A Newton step's
    // K^-1 f at the new mean, without the cancellation of (t_k - mean_k) / r_k for a strong site.
    double* weights = nullptr;
};

// The bytes the smoother may keep of the steps' transitions (64 MB: D^2 doubles a step, all of
// 10^6 steps of a Matern-3/2), at states of up to max_fixed_state_dim. Lowered only by tests.
extern std::int64_t smoother_transition_budget;

// The scratch of (D + 1) doubles per input (D^2 more with the transitions) a smoother keeps
// between calls, so that an iteration calling it again allocates nothing.
struct SmootherWorkspace {
    std::vector<double> steps;
};

// -log Z, Z the sites' Gaussian evidence N(t; 0, K + R) (as model_evidence gives it without a
// gradient), with the moments in `out`; theta: the kernel's hyperparameters. Where an innovation
// variance is not positive and finite the result is +Inf and every moment NaN.
double smooth_sites(ComposedModel& model, const double* theta, const ObservationModel& sites,
                    const SmoothedSites& out, SmootherWorkspace* workspace = nullptr);
// The same for sites as arrays of `count` entries: x sorted and finite, the targets (NaN where
// missing) and the variances.
double smooth_sites(ComposedModel& model, const double* theta, const double* x,
                    const double* target, const double* variance, std::int64_t count,
                    const SmoothedSites& out, SmootherWorkspace* workspace = nullptr);

// What smooth_signed_sites returns: -log |Z| with Z = N(t; 0, K + R) taken with |det(K + R)|
// (the integral of the prior against sites exp(-(f - t_k)^2 / (2 r_k)) / sqrt(2 pi |r_k|)), and
// the count of negative innovation variances, the negative eigenvalues of K + R.
struct SignedSmoothing {
    double neg_log_abs_z = 0;
    std::int64_t negative_innovations = 0;
};

// smooth_sites for site variances of either sign (an expectation propagation's sites, which
// turn negative for outliers): K + R = L D L' still factors step by step, and the smoother's
// mean, variance and weights hold, wherever no innovation variance S_k vanishes. The moments
// are those of the Gaussian proportional to the prior times the sites, proper where K^-1 + R^-1
// is positive definite. Where an S_k is within rounding of 0 against its parts or not finite,
// neg_log_abs_z is +Inf and every moment NaN. A site of no precision is a missing target.
SignedSmoothing smooth_signed_sites(ComposedModel& model, const double* theta, const double* x,
                                    const double* target, const double* variance,
                                    std::int64_t count, const SmoothedSites& out,
                                    SmootherWorkspace* workspace = nullptr);

}  // namespace markovgp::model
