// The approximation each likelihood takes, chosen in one place for every host: the Laplace
// approximation for a log-concave likelihood, the variational bound of its scale mixture for the
// Student-t, whose log density is not concave.
#pragma once

#include "model/likelihoods/laplace.hpp"

namespace markovgp::model {

struct ApproximationOptions {
    bool gradient = false;
    bool variance = true;  // the posterior variance at the inputs in the result
    // The latent values at the inputs to start a Laplace iteration from (count entries), or null;
    // a hint the bound, which starts from its own weights, has no use for.
    const double* start = nullptr;
};

LaplaceResult approximate_likelihood(ComposedModel& model, const double* theta,
                                     const Likelihood& likelihood, const LikelihoodData& data,
                                     const ApproximationOptions& options = {});

}  // namespace markovgp::model
