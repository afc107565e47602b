// The Laplace approximation of a GP with a likelihood that is not Gaussian, in linear time.
//
// The mode f^ of log p(y | f) + log N(f; 0, K) over the latent values at the inputs is found by
// Newton's method. At f, with g and W the first and minus the second derivatives of log p(y | f),
// the Newton step solves (K^-1 + W) f' = W f + g: f' is the posterior mean of the same GP given
// Gaussian sites of variance 1/W and target f + g/W, which one smoother pass at the inputs
// alone gives (model/site_smoother.hpp: a filter forward and its adjoint back, the mean alone
// while iterating, the variance only at the mode). The pass also gives a = K^-1 f' = W (t - f')
// (the sites' residual over their variances), so the objective
// Psi(f) = sum log p(y_k | f_k) - f' K^-1 f / 2 is at hand on the line between two iterates,
// and each step is damped by a backtracking search on it: the iteration ascends from any start
// and, for a log-concave likelihood, converges.
//
// At the mode the approximate evidence is log q(y) = Psi(f^) - log|I + W^1/2 K W^1/2| / 2. With
// Z the sites' Gaussian evidence N(t; 0, K + V), V = diag(1/W), |K + V| = |V| |I + W^1/2 K W^1/2|
// and (K + V)^-1 t = a, so
//   log q(y) = sum log p(y_k | f^_k) + sum v_k a_k^2 / 2 + sum log(2 pi v_k) / 2 + log Z,
// every term of which the passes give in linear time.
#pragma once

#include "model/composed_model.hpp"
#include "model/likelihoods/likelihood_table.hpp"
#include "model/observation_model.hpp"

#include <cstdint>
#include <vector>

namespace markovgp::model {

// Observations of a likelihood: x sorted and finite, y with NaN where missing (left out), and
// the per-point extra (exposure, trials) or null for 1 at every point; `count` entries each.
struct LikelihoodData {
    const double* x = nullptr;
    const double* y = nullptr;
    const double* extra = nullptr;
    std::int64_t count = 0;
};

struct Likelihood {
    const LikelihoodRow* row = nullptr;
    const double* params = nullptr;  // row->params.size() values
};

// The Newton iteration's limits.
struct LaplaceOptions {
    int max_iterations = 100;
    double step_tolerance = 1e-10;  // on max |f' - f| / (1 + max |f|)
    // On |Psi' - Psi| / (1 + |Psi|) over a whole step: quadratic convergence leaves the
    // iterate then within the square of that step, and the result one step beyond it.
    double objective_tolerance = 1e-14;
    // The latent values at the inputs to start from (count entries, e.g. the mode at nearby
    // hyperparameters, as a fit's next evaluation has it), or null. The first step from it is
    // taken whole and kept where the objective is then above its value at 0; an iteration from
    // a start that fails begins again from 0, whose failure is the one reported.
    const double* start = nullptr;
    // Without a start: begin at each point's own mode under the prior's marginal variance (a
    // few density evaluations per point; two Newton passes fewer for counts) rather than at 0.
    bool pointwise_start = true;
    // The gradient of -log q too: one pass of the forward sensitivities for a model of one block
    // (two evidence passes with their reverse passes for others) and, for a likelihood with
    // hyperparameters, one smoother pass more.
    bool gradient = false;
    // The posterior variance at the inputs in the result (the gradient computes it anyway).
    bool variance = true;
};

struct LaplaceResult {
    double neg_log_evidence = 0;  // -log q(y)
    // The approximate posterior of the latent values at the inputs: mean and variance (empty
    // without LaplaceOptions::variance).
    std::vector<double> mean, variance;
    // The Gaussian sites at the mode: target (NaN where y is missing) and variance, which every
    // pass takes in place of y and the noise (laplace_sites).
    std::vector<double> site_target, site_variance;
    int iterations = 0;  // the smoother passes: Newton steps, the last with the variance
    // With LaplaceOptions::gradient: d(-log q) in theta's entries and then in the likelihood's
    // hyperparameters, with the mode's own dependence on both.
    std::vector<double> gradient;
};

// The Laplace approximation at the kernel's hyperparameters theta (model.param_count() values)
// and the likelihood's. The Gaussian likelihood is exact: its evidence and posterior are the
// model's with that noise variance. Throws ModelError ("likelihood") for a likelihood that is not
// log-concave or with hyperparameters out of range, and where Newton's method does not converge
// (naming why: the iteration limit, a step that no longer ascends, latent values where the
// likelihood's curvature vanishes).
LaplaceResult laplace(ComposedModel& model, const double* theta, const Likelihood& likelihood,
                      const LikelihoodData& data, const LaplaceOptions& options = {});

// The result's sites as an observation model over data's inputs, for the posterior at new
// inputs or a sampler; valid while data and result live.
ObservationModel laplace_sites(const LaplaceResult& result, const LikelihoodData& data);

}  // namespace markovgp::model
