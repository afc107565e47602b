/*
 * Routes a likelihood by its row's log_concave flag, then by options.bound, and recasts EP's
 * natural-parameter sites and log evidence into the struct laplace() returns, so callers read one
 * form.
 */
#include "model/likelihoods/approximation.hpp"

#include "model/likelihoods/ep.hpp"
#include "model/likelihoods/variational.hpp"

#include <cmath>
#include <utility>

namespace markovgp::model {

namespace {

// EP's sites and evidence in the form every host reads a likelihood's approximation.
LaplaceResult as_sites(EpResult&& ep, const LikelihoodData& data, bool gradient)
{
    LaplaceResult r;
    r.neg_log_evidence = -ep.log_evidence;
    r.mean = std::move(ep.mean);
    r.variance = std::move(ep.variance);
    r.iterations = ep.sweeps;
    const auto n = static_cast<std::size_t>(data.count);
    r.site_target.resize(n);
    r.site_variance.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double tau = ep.site_precision[k];
        // A zero precision has no finite target, so it is marked like a missing y, as the
        // smoother's own sites are. Precision 0.5 with shift 1 gives target 2, variance 2;
        // precision -0.25 gives variance -4, sign kept.
        const bool site = !std::isnan(data.y[k]) && tau != 0;
        r.site_target[k] = site ? ep.site_shift[k] / tau : NAN;
        r.site_variance[k] = site ? 1 / tau : 1;
    }
    if (gradient) {
        r.gradient = std::move(ep.gradient);
        // Negated to match neg_log_evidence; sigma's and nu's entries, after the kernel's, flip
        // too.
        for (double& g : r.gradient) g = -g;
    }
    return r;
}

}  // namespace

LaplaceResult approximate_likelihood(ComposedModel& model, const double* theta,
                                     const Likelihood& likelihood, const LikelihoodData& data,
                                     const ApproximationOptions& options)
{
    // Tested first, so bound has no effect on a log-concave likelihood.
    if (likelihood.row->log_concave) {
        LaplaceOptions laplace_options;
        laplace_options.gradient = options.gradient;
        laplace_options.variance = options.variance;
        laplace_options.start = options.start;
        return laplace(model, theta, likelihood, data, laplace_options);
    }
    if (options.bound) {
        VariationalOptions bound_options;
        bound_options.gradient = options.gradient;
        return student_t_variational(model, theta, likelihood, data, bound_options);
    }
    // EP fills the variance whatever options.variance says, and throws ModelError for any row but
    // the Student-t's.
    EpOptions ep_options;
    ep_options.gradient = options.gradient;
    return as_sites(student_t_ep(model, theta, likelihood, data, ep_options), data,
                    options.gradient);
}

}  // namespace markovgp::model
