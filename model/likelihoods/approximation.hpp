// The approximation each likelihood takes, chosen in one place for every host: the Laplace
// approximation for a log-concave likelihood, and for the Student-t, whose log density is not
// concave, expectation propagation (ep.hpp) or, when asked, the variational bound of its scale
// mixture (variational.hpp).
#pragma once

#include "model/likelihoods/laplace.hpp"

namespace markovgp::model {

struct ApproximationOptions {
    bool gradient = false;
    bool variance = true;  // the posterior variance at the inputs in the result
    // The latent values at the inputs to start a Laplace iteration from (count entries), or null;
    // a hint EP and the bound, which start from their own sites, have no use for.
    const double* start = nullptr;
    // The Student-t's variational bound in place of EP: a lower bound of the evidence (0.2 below
    // it on small cases where EP comes within 1e-3, 4 to 10 below EP on 50 points), some 7
    // times cheaper on 10^5 points, with positive sites.
    bool bound = false;
};

// In laplace()'s result. For EP: neg_log_evidence is -log Z_EP, iterations the sweeps, and
// the sites (nu_k / tau_k, 1 / tau_k) have variances of either sign (NaN target and variance 1
// where y is missing). Throws ModelError ("likelihood") where an iteration fails, and
// ("gradient") for a gradient EP cannot give at this model's size.
LaplaceResult approximate_likelihood(ComposedModel& model, const double* theta,
                                     const Likelihood& likelihood, const LikelihoodData& data,
                                     const ApproximationOptions& options = {});

}  // namespace markovgp::model
